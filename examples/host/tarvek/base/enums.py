"""The example host's enumerations: the output types a template is rendered to."""
import enum


class OutputType(enum.Enum):
    DOC = "docx"
    MD = "md"
