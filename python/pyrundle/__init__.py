"""Fast, compact, exact storage of 2-D uint8 label masks."""

from _pyrundle import Header, decode, encode, info, info_buffer, read, write

__all__ = ["Header", "decode", "encode", "info", "info_buffer", "read", "write"]
