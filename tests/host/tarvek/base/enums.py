"""Stand-in for the host package's enumerations: only what the store reads."""
import enum


class OutputType(enum.Enum):
    DOC = "docx"
    MD = "md"
