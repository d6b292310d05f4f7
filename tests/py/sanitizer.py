"""What a host built with a sanitizer needs for its own memory figures to mean something."""
import os


def memory_env():
    """Under AddressSanitizer, a small quarantine: memory freed is used again,
    so the host's RSS shows its own growth, not the sanitizer's. None otherwise."""
    if os.environ.get("VT_SANITIZE") != "address":
        return None
    options = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (options + ":" if options else "") + "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"}
