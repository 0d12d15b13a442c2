"""Checks the resources of a built sigsort.exe, read straight from the PE file.

    version_resource.py EXE VERSION LICENSE

The VERSIONINFO resource must give VERSION (as "X.Y.Z", and as X.Y.Z.0 in the fixed
numbers) for both the file and the product, name the program and its file, and carry the
copyright line of LICENSE; the manifest must still be there. Prints every mismatch and exits
1 if there is one.
"""
import re
import struct
import sys

RT_VERSION = 16
RT_MANIFEST = 24


class PE:
    """The resource tree of a PE file: only as much of the format as finding it takes."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + {0x10B: 96, 0x20B: 112}[magic]
        self.rsrc_rva, _ = struct.unpack_from("<II", data, directories + 2 * 8)
        self.sections = []
        for i in range(sections):
            entry = optional + optional_size + 40 * i
            size, rva, raw_size, raw = struct.unpack_from("<IIII", data, entry + 8)
            self.sections.append((rva, max(size, raw_size), raw))
        if self.rsrc_rva == 0:
            raise ValueError("no resource directory")

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def entries(self, directory):
        """(id, offset of the subdirectory or data entry, is a subdirectory) of a directory."""
        base = self.offset(self.rsrc_rva)
        named, ids = struct.unpack_from("<HH", self.data, base + directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
            yield name, target & 0x7FFFFFFF, bool(target & 0x80000000)

    def resources(self, type_id):
        """The bytes of each resource of `type_id`, every name and language."""
        base = self.offset(self.rsrc_rva)
        found = []
        for kind, names, _ in self.entries(0):
            if kind != type_id:
                continue
            for _, languages, _ in self.entries(names):
                for _, entry, _ in self.entries(languages):
                    rva, size = struct.unpack_from("<II", self.data, base + entry)
                    found.append(self.data[self.offset(rva):self.offset(rva) + size])
        return found


def align4(n):
    return (n + 3) & ~3


def version_block(data, at=0):
    """One block of a VS_VERSIONINFO tree: (key, value bytes, text flag, children, end)."""
    length, value_length, text = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = align4(key_end + 2)
    value_size = value_length * 2 if text else value_length  # text lengths are in WCHARs
    value = data[value_at:value_at + value_size]
    children = []
    child = align4(value_at + value_size)
    while child < end:
        block = version_block(data, child)
        children.append(block)
        child = align4(block[4])
    return key, value, text, children, end


def read_version(resource):
    """The fixed numbers (file, product) and the strings of a VERSIONINFO resource."""
    key, fixed, _, children, _ = version_block(resource)
    if key != "VS_VERSION_INFO":
        raise ValueError(f"the version resource's key is {key!r}")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        raise ValueError(f"VS_FIXEDFILEINFO signature {signature:#x}")

    def numbers(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    strings = {}
    for child_key, _, _, tables, _ in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, _, values, _ in tables:
            for name, value, _, _, _ in values:
                strings[name] = value.decode("utf-16-le").rstrip("\0")
    return numbers(file_ms, file_ls), numbers(product_ms, product_ls), strings


def main():
    exe, version, license_path = sys.argv[1:4]
    with open(exe, "rb") as f:
        pe = PE(f.read())
    with open(license_path, encoding="utf-8") as f:
        copyright_line = next(line.strip() for line in f if line.startswith("Copyright"))
    holder = re.sub(r"^Copyright \(c\) [0-9, -]+ ", "", copyright_line)

    problems = []
    versions = pe.resources(RT_VERSION)
    if len(versions) != 1:
        sys.exit(f"{exe}: {len(versions)} version resources, not one")
    file_numbers, product_numbers, strings = read_version(versions[0])
    fixed = ".".join((version.split(".") + ["0"] * 4)[:4])
    want = {
        "fixed file version": (file_numbers, fixed),
        "fixed product version": (product_numbers, fixed),
        "FileVersion": (strings.get("FileVersion"), version),
        "ProductVersion": (strings.get("ProductVersion"), version),
        "ProductName": (strings.get("ProductName"), "sigsort"),
        "OriginalFilename": (strings.get("OriginalFilename"), "sigsort.exe"),
        "LegalCopyright": (strings.get("LegalCopyright"), copyright_line),
        "CompanyName": (strings.get("CompanyName"), holder),
    }
    for what, (got, expected) in want.items():
        if got != expected:
            problems.append(f"{what} is {got!r}, not {expected!r}")
    if not strings.get("FileDescription"):
        problems.append("FileDescription is missing or empty")

    manifests = pe.resources(RT_MANIFEST)
    if not any(b"<ws2:longPathAware>true</ws2:longPathAware>" in m for m in manifests):
        problems.append(f"no long-path-aware manifest among {len(manifests)} manifests")

    for p in problems:
        print(f"{exe}: {p}")
    if problems:
        sys.exit(1)
    print(f"{exe}: version {version}, {strings}")


if __name__ == "__main__":
    main()
