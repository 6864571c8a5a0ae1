"""The inputs of the programs, built by the rules of their formats: the
tests, the examples' make_sample.py and the benchmarks all make theirs from
these pieces.  Standard library only; each function returns bytes unless it
says otherwise."""

import struct
import subprocess


def byte_pattern(length, step=37, start=11):
    """`length` bytes that run through every value: (i * step + start) mod 256."""
    return bytes((i * step + start) % 256 for i in range(length))


def pieces_to_size(make_piece, size):
    """Pieces made by make_piece() one after another, until together they
    come to `size` bytes or more."""
    pieces, length = [], 0
    while length < size:
        pieces.append(make_piece())
        length += len(pieces[-1])
    return pieces


# --- raw bitmaps and pixmaps (kestrow) ---------------------------------------

def pbm_header(width, height, comments=b""):
    """The header of a raw bitmap; `comments` are whole "#" lines."""
    return b"P4\n" + comments + b"%d %d\n" % (width, height)


def pbm(width, height, ink=(), padding=False, header=None):
    """A raw bitmap; `ink` holds (x, y) of the black pixels.  With `padding`
    every bit past the width is set; `header` replaces the usual one."""
    row_bytes = (width + 7) // 8
    rows = [bytearray(row_bytes) for _ in range(height)]
    for x, y in ink:
        rows[y][x // 8] |= 0x80 >> (x % 8)
    if padding and width % 8:
        for row in rows:
            row[-1] |= 0xFF >> (width % 8)
    return (pbm_header(width, height) if header is None else header) + b"".join(rows)


def ppm_header(width, height, maxval=255, comments=b""):
    """The header of a raw pixmap; `comments` are whole "#" lines."""
    return b"P6\n" + comments + b"%d %d\n%d\n" % (width, height, maxval)


def ppm(width, height, ink=None, maxval=255, comments=b""):
    """A raw pixmap, white (every byte the low byte of maxval) but for `ink`,
    a dict of (x, y) to an RGB triple."""
    white = maxval & 0xFF
    data = bytearray([white]) * (3 * width * height)
    for (x, y), rgb in (ink or {}).items():
        at = 3 * (y * width + x)
        data[at:at + 3] = bytes(rgb)
    return ppm_header(width, height, maxval, comments) + bytes(data)


# --- fonts in the segmented binary form (tessary) ----------------------------

def pfb_text(data):
    """A text segment, for pfb()."""
    return (1, data)


def pfb_binary(data):
    """A binary segment, for pfb()."""
    return (2, data)


PFB_END = (3, b"")


def pfb_segment_head(kind, length=0):
    """The marker and type that open a segment, then (but for the end
    segment, type 3) its length in four little-endian octets."""
    return bytes([0x80, kind]) + (b"" if kind == 3 else struct.pack("<I", length))


def pfb(*segments):
    """A font file of (type, data) segments; the end segment has no data."""
    return b"".join(pfb_segment_head(kind, len(data)) + (data if kind != 3 else b"")
                    for kind, data in segments)


# --- string pools (strunkel) -------------------------------------------------

POOL_CHECK_SUM = b"*123456789\n"


def pool_line(string):
    """A pool file's line: the string's length in two digits, then the string."""
    return b"%02d" % len(string) + string + b"\n"


def pool(strings, check_sum=POOL_CHECK_SUM):
    """A pool file of `strings`, closed by its check-sum line."""
    return b"".join(map(pool_line, strings)) + check_sum


# --- compiled translation processes, vrk files (quindle) ---------------------

def vrk_words(*values):
    """4-octet big-endian words."""
    return b"".join(struct.pack(">I", v) for v in values)


def instruction(opcode, argument=0):
    """An instruction word: the opcode in the high octet, the argument below."""
    return opcode << 24 | argument


def vrk_header(length, tables, states, extra=(0, 0, 0, 0)):
    """The seven header words; `extra` is ctp_input, ctp_output,
    ctp_room_tables, ctp_room_states."""
    inp, outp, room_t, room_s = extra
    return vrk_words(length, inp, outp, tables, room_t, states, room_s)


def vrk(tables=(), states=(), length=None, extra=(0, 0, 0, 0)):
    """A well-formed file: tables and states are lists of word lists;
    `length` (the header's first word) is the true one unless given."""
    body = [len(t) for t in tables] + [v for t in tables for v in t]
    body += [len(s) for s in states] + [v for s in states for v in s]
    if length is None:
        length = 7 + len(body)
    return vrk_header(length, len(tables), len(states), extra) + vrk_words(*body)


# --- literate programs' macro sources and index files (duvell) ---------------

def title_line(title):
    """The line of a macro source that names its program."""
    return b"\\def\\title{" + title + b"}\n"


def macro_source(title):
    """The head of a macro source as the typesetter's tools write it."""
    return b"\\input litmac\n" + title_line(title) + b"\\chapter{Introduction}\n"


def index_entry(code, text, references):
    """An index file's entry: "\\I", the two-character type code, the text
    in braces, the references."""
    return b"\\I" + code + b"{" + text + b"}, " + references + b".\n"


def numbered_index(count, text=b"key%d"):
    """`count` entries of type code "  ", the n-th of text `text % n` on page n."""
    return b"".join(index_entry(b"  ", text % n, b"%d" % n) for n in range(count))


def write_program(directory, name, source, index=None):
    """Writes `directory`/<name>.src and, unless `index` is None, <name>.idx;
    returns the file name of the source."""
    (directory / f"{name}.src").write_bytes(source)
    if index is not None:
        (directory / f"{name}.idx").write_bytes(index)
    return f"{name}.src"


# --- mini-indexes (mivvle) ---------------------------------------------------

def control_sequence(code, key):
    """An ordinary control sequence of a mini-index entry: \\<code>{<key>}."""
    return b"\\" + code + b"{" + key + b"}"


def custom_sequence(name):
    """A custom macro's control sequence of a mini-index entry: $\\<name> $."""
    return b"$\\" + name + b" $"


def mini_index_line(alpha, sequence):
    """An entry line: "+ ", the alpha part, a blank, the sequence and what follows it."""
    return b"+ " + alpha + b" " + sequence + b"\n"


def mini_index_entry(key, alpha=b"a", code=b"x", tail=b""):
    """The entry line of an ordinary control sequence with `key`."""
    return mini_index_line(alpha, control_sequence(code, key) + tail)


def mini_index(pages):
    """A mini-index of (page text, entry lines) pages, each opened by "!page"."""
    return b"".join(b"!" + page + b"\n" + b"".join(lines) for page, lines in pages)


# --- Shift_JIS, EUC and Big5 characters (kanjelle, sorvane, quiddle) ---------

PLANE2_ROWS = [1, 3, 4, 5, 8, 12, 13, 14, 15, *range(78, 95)]
PLANE2_LOW_LEADS = {1: 0xF0, 8: 0xF0, 3: 0xF1, 4: 0xF1, 5: 0xF2, 12: 0xF2,
                    13: 0xF3, 14: 0xF3, 15: 0xF4}


def sjis_of(plane, row, cell):
    """Shift_JIS-2004 bytes of a JIS X 0213 character, from its coordinates
    (plane 1, rows up to 62: plain Shift_JIS)."""
    if plane == 1:
        lead = (row + 0x101) // 2 if row <= 62 else (row + 0x181) // 2
    else:
        lead = PLANE2_LOW_LEADS.get(row) or (row + 0x19B) // 2
    if row % 2:
        trail = cell + 0x3F if cell <= 63 else cell + 0x40
    else:
        trail = cell + 0x9E
    return bytes([lead, trail])


def euc_of(plane, row, cell):
    """EUC-JIS-2004 bytes of a JIS X 0213 character, from its coordinates."""
    return (b"\x8f" if plane == 2 else b"") + bytes([row + 0xA0, cell + 0xA0])


# A Big5 character is a lead byte from 0xA1 and one of these.
BIG5_TRAILS = list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))


def iconv(data, source, target, omit_missing=False):
    """`data` converted by iconv; with `omit_missing` the characters that
    `target` lacks are left out (and iconv's status, then 1, not checked)."""
    done = subprocess.run(["iconv", *(["-c"] if omit_missing else []), "-f", source, "-t", target],
                          input=data, capture_output=True, check=not omit_missing)
    return done.stdout
