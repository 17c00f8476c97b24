#!/usr/bin/env bash
# For a person's look at the DOCX report: converts it to PDF with LibreOffice
# headless and the PDF to one PNG per page with pdftoppm. Needs Debian's
# libreoffice-writer and poppler-utils (apt-get install -y libreoffice-writer
# poppler-utils); no test depends on it.
#
#   examples/look.sh [REPORT.docx]    (default: out/report.docx)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
report="$(realpath "${1:-$ROOT/out/report.docx}")"
look="$(dirname "$report")/look"
mkdir -p "$look"

for tool in soffice pdftoppm; do
    command -v "$tool" >/dev/null || { echo "$tool not found: apt-get install -y libreoffice-writer poppler-utils" >&2; exit 1; }
done

# A profile of its own, so that a running LibreOffice does not take the job.
profile="$(mktemp -d)"
trap 'rm -rf "$profile"' EXIT
soffice -env:UserInstallation="file://$profile" --headless --convert-to pdf --outdir "$look" "$report" >&2
pdf="$look/$(basename "${report%.*}").pdf"
rm -f "$look"/page-*.png
pdftoppm -png -r 80 "$pdf" "$look/page"
echo "$pdf"
ls "$look"/page-*.png
