#!/usr/bin/env bash
# Makes the format samples of this folder with tools no one here wrote:
# Python's email and mailbox packages, sharutils' uuencode, mpack, qpdf,
# libgsf's gsf, mscompress, Free Pascal's chmcmd and macutils' binhex (the
# RTF and TNEF samples are put together by hand from the public forms, as
# said below). Run from this folder; the outputs are
# committed, this script records how they were made. The file they carry
# is EICAR; `make_samples.sh marker`, run in marker/, makes the same samples
# around a short text for the content rule of the tests instead.
# (scripts/install-deps samples installs the tools.)
set -euo pipefail
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
if [[ ${1:-} == marker ]]; then
  printf 'A text for the content rule: KX-FORMATS-TEST-MARKER\n' > /tmp/kx-eicar.com
else
  printf '%s' "$eicar" > /tmp/kx-eicar.com
fi
python3 - <<'PY'
import email.message, email.policy, mailbox, os
eicar = open('/tmp/kx-eicar.com', 'rb').read()
m = email.message.EmailMessage()
m['From'] = 'billing@example.com'; m['To'] = 'you@example.com'; m['Subject'] = 'Invoice'
m.set_content('Please find the invoice attached.\n')
m.add_attachment(eicar, maintype='application', subtype='octet-stream', filename='invoice.com')
open('invoice.eml', 'wb').write(bytes(m))
q = email.message.EmailMessage()
q['From'] = 'a@example.com'; q['To'] = 'b@example.com'; q['Subject'] = 'Note'
q.set_content('KX-ARCHIVE-TEST-MARKER in a note\n' + 'x' * 100 + '\n', cte='quoted-printable')
open('note.eml', 'wb').write(bytes(q))
outer = email.message.EmailMessage()
outer['From'] = 'c@example.com'; outer['To'] = 'd@example.com'; outer['Subject'] = 'Fwd: Invoice'
outer.set_content('Forwarded.\n')
outer.add_attachment(m)
open('forward.eml', 'wb').write(bytes(outer))
if os.path.exists('inbox.mbox'): os.remove('inbox.mbox')
box = mailbox.mbox('inbox.mbox')
box.add(q); box.add(m); box.flush(); box.close()
PY
{ printf 'From: e@example.com\nTo: f@example.com\nSubject: uu\n\nThe file:\n\n'
  uuencode payload.com < /tmp/kx-eicar.com; } > uuencoded.eml
# The file mailed by mpack (a MIME message of its own making).
dir=$(mktemp -d)
cp /tmp/kx-eicar.com "$dir/payload.com"
(cd "$dir" && mpack -s 'The file' -o mpack.eml payload.com)
cp "$dir/mpack.eml" mpack.eml
rm -rf "$dir"
# A Word-like compound file with a Package object (Ole10Native) that
# wraps the file, packed by libgsf's gsf tool (libgsf-bin).
dir=$(mktemp -d)
mkdir -p "$dir/ObjectPool/_1"
python3 - "$dir" <<'PY'
import struct, sys
d = sys.argv[1]
data = open('/tmp/kx-eicar.com', 'rb').read()
temp = b'C:\\Temp\\payload.com\0'
native = (struct.pack('<H', 2) + b'payload.com\0' + b'C:\\payload.com\0' + struct.pack('<I', 0x00030000)
          + struct.pack('<I', len(temp)) + temp + struct.pack('<I', len(data)) + data)
open(d + '/ObjectPool/_1/\x01Ole10Native', 'wb').write(struct.pack('<I', len(native)) + native)
open(d + '/WordDocument', 'wb').write(b'\xec\xa5' + bytes(100))
PY
rm -f embedded.doc
(cd "$dir" && gsf createole "$OLDPWD/embedded.doc" WordDocument ObjectPool >/dev/null)
rm -rf "$dir"
# A PowerPoint slide show embedding a Package object: the object's own
# compound file (its Ole10Native stream) packed by gsf, put zlib-compressed
# into an ExOleObjStg record of the "PowerPoint Document" stream after the
# public form of that stream (no tool here writes slide shows), the whole
# packed by gsf again.
dir=$(mktemp -d)
mkdir -p "$dir/object" "$dir/deck"
python3 - "$dir" <<'PY'
import struct, sys
d = sys.argv[1]
data = open('/tmp/kx-eicar.com', 'rb').read()
temp = b'C:\\Temp\\payload.com\0'
native = (struct.pack('<H', 2) + b'payload.com\0' + b'C:\\payload.com\0' + struct.pack('<I', 0x00030000)
          + struct.pack('<I', len(temp)) + temp + struct.pack('<I', len(data)) + data)
open(d + '/object/\x01Ole10Native', 'wb').write(struct.pack('<I', len(native)) + native)
PY
(cd "$dir/object" && gsf createole "$dir/object.ole" $'\x01Ole10Native' >/dev/null)
python3 - "$dir" <<'PY'
import struct, sys, zlib
d = sys.argv[1]
obj = open(d + '/object.ole', 'rb').read()
def record(ver, instance, rtype, body):
    return struct.pack('<HHI', ver | instance << 4, rtype, len(body)) + body
stg = record(0, 1, 0x1011, struct.pack('<I', len(obj)) + zlib.compress(obj))
doc = record(0xF, 0, 0x03E8, record(0, 0, 0x03E9, bytes(40)) + stg)  # DocumentContainer
open(d + '/deck/PowerPoint Document', 'wb').write(doc)
open(d + '/deck/Current User', 'wb').write(bytes(20))
PY
rm -f slides.ppt
(cd "$dir/deck" && gsf createole "$OLDPWD/slides.ppt" 'PowerPoint Document' 'Current User' >/dev/null)
rm -rf "$dir"
# A Word-like compound file with a VBA project whose one module's source
# is the file: the dir stream and the module after the public VBA form
# (compressed in chunks of literal tokens; the module's source after 16
# bytes standing for its compiled form), packed by gsf.
dir=$(mktemp -d)
mkdir -p "$dir/Macros/VBA"
python3 - "$dir" <<'PY'
import struct, sys
d = sys.argv[1]
source = open('/tmp/kx-eicar.com', 'rb').read()
def compress(data):
    out = b'\x01'
    for c in range(0, max(len(data), 1), 4096):
        chunk, body = data[c:c + 4096], b''
        for g in range(0, len(chunk), 8):
            body += b'\x00' + chunk[g:g + 8]
        out += struct.pack('<H', 0xB000 | (len(body) + 2 - 3)) + body
    return out
def rec(i, data):
    return struct.pack('<HI', i, len(data)) + data
name = b'Module1'
dirs = (rec(0x01, struct.pack('<I', 1)) + rec(0x02, struct.pack('<I', 0x409)) + rec(0x03, struct.pack('<H', 1252))
        + rec(0x04, b'Project') + struct.pack('<HIIH', 0x09, 4, 0x5E, 0) + rec(0x0F, struct.pack('<H', 1))
        + rec(0x13, struct.pack('<H', 0xFFFF)) + rec(0x19, name) + rec(0x1A, name)
        + rec(0x32, name.decode().encode('utf-16-le')) + rec(0x31, struct.pack('<I', 16))
        + rec(0x21, b'') + rec(0x2B, b'') + rec(0x10, b''))
open(d + '/Macros/VBA/dir', 'wb').write(compress(dirs))
open(d + '/Macros/VBA/Module1', 'wb').write(bytes(16) + compress(source))
open(d + '/Macros/VBA/_VBA_PROJECT', 'wb').write(b'\xcc\x61\xff\xff\x00\x00\x00')
open(d + '/WordDocument', 'wb').write(b'\xec\xa5' + bytes(100))
PY
rm -f macro.doc
(cd "$dir" && gsf createole "$OLDPWD/macro.doc" WordDocument Macros >/dev/null)
rm -rf "$dir"
# The document as a mail attachment: mail > document > Package > file.
python3 - <<'PY'
import email.message
m = email.message.EmailMessage()
m['From'] = 'hr@example.com'; m['To'] = 'you@example.com'; m['Subject'] = 'Contract'
m.set_content('The contract.\n')
m.add_attachment(open('embedded.doc', 'rb').read(), maintype='application', subtype='msword',
                 filename='contract.doc')
open('contract.eml', 'wb').write(bytes(m))
PY
# A PDF carrying the file as an attachment (stored Flate-compressed).
qpdf --empty --add-attachment /tmp/kx-eicar.com --filename=invoice.com --mimetype=application/octet-stream -- \
  --static-id attached.pdf
# The same encrypted by qpdf: with the empty user password (opens without
# asking, as most "protected" PDFs do) and locked by a password.
qpdf --encrypt '' owner 256 -- attached.pdf protected.pdf
qpdf --encrypt user owner 256 -- attached.pdf locked.pdf
# MS-compressed (SZDD) by mscompress; a CHM help file by Free Pascal's
# chmcmd (fp-utils), the file among its pages.
dir=$(mktemp -d)
cp /tmp/kx-eicar.com "$dir/payload.com"
(cd "$dir" && mscompress payload.com)
cp "$dir/payload.com_" payload.com_
rm -rf "$dir"
dir=$(mktemp -d)
printf '<html><body>Help</body></html>\n' > "$dir/index.html"
cp /tmp/kx-eicar.com "$dir/payload.com"
printf '[OPTIONS]\nCompiled file=help.chm\nDefault topic=index.html\n[FILES]\nindex.html\npayload.com\n' \
  > "$dir/help.hhp"
(cd "$dir" && chmcmd --no-html-scan help.hhp >/dev/null)
cp "$dir/help.chm" help.chm
rm -rf "$dir"
# An RTF document with two embedded objects, a Package holding the file
# and the compound document above: no tool here writes RTF objects, so it
# is put together from the public RTF and OLE1 forms (the hex broken into
# lines and crossed by a control word, as documents in the wild have it).
python3 - <<'PY'
import struct
data = open('/tmp/kx-eicar.com', 'rb').read()
temp = b'C:\\Temp\\payload.com\0'
package = (struct.pack('<H', 2) + b'payload.com\0' + b'C:\\payload.com\0' + struct.pack('<I', 0x00030000)
           + struct.pack('<I', len(temp)) + temp + struct.pack('<I', len(data)) + data)
def ole1(cls, native):
    s = lambda b: struct.pack('<I', len(b)) + b
    return struct.pack('<II', 0x0501, 2) + s(cls + b'\0') + s(b'') + s(b'') + struct.pack('<I', len(native)) + native
def hexed(b):
    h = b.hex()
    lines = [h[i:i + 64] for i in range(0, len(h), 64)]
    lines.insert(1, '{\\*\\kxpad 7}\\kxword12 ')
    return '\n'.join(lines)
doc = open('embedded.doc', 'rb').read()
rtf = ('{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}\\f0 See the attachment.\\par\n'
       '{\\object\\objemb{\\*\\objclass Package}{\\*\\objdata\n' + hexed(ole1(b'Package', package)) + '\n}}\\par\n'
       '{\\object\\objemb{\\*\\objclass Word.Document.8}{\\*\\objdata\n' + hexed(ole1(b'Word.Document.8', doc)) + '\n}}\n}\n')
open('objects.rtf', 'w').write(rtf)
PY
# A winmail.dat (TNEF) with the file as its attachment: no tool here
# writes TNEF, so it is put together from the public form (attributes of
# a level, an id, a length, the data and its 16-bit sum), with a message
# body as mail clients write one.
python3 - <<'PY'
import struct
data = open('/tmp/kx-eicar.com', 'rb').read()
def attr(level, ident, value):
    return struct.pack('<BII', level, ident, len(value)) + value + struct.pack('<H', sum(value) & 0xffff)
tnef = (struct.pack('<IH', 0x223E9F78, 0x0001)
        + attr(1, 0x00089006, struct.pack('<I', 0x00010000))
        + attr(1, 0x00069007, struct.pack('<II', 1252, 0))
        + attr(1, 0x0001800C, b'Please see the attached file.\r\n' * 32)
        + attr(2, 0x00069002, struct.pack('<HIHHI', 1, 0xffffffff, 0, 0, 0))
        + attr(2, 0x00018010, b'payload.com\0')
        + attr(2, 0x0006800F, data))
open('winmail.dat', 'wb').write(tnef)
PY
# BinHex 4.0 by macutils' binhex, as a bare file and as a mail part.
dir=$(mktemp -d)
cp /tmp/kx-eicar.com "$dir/payload.com"
(cd "$dir" && binhex -d payload.com) > payload.hqx
rm -rf "$dir"
python3 - <<'PY'
import email.message
m = email.message.EmailMessage()
m['From'] = 'mac@example.com'; m['To'] = 'you@example.com'; m['Subject'] = 'From my Mac'
m.set_content('Attached.\n')
m.add_attachment(open('payload.hqx').read(), subtype='plain', filename='payload.hqx')
open('binhex.eml', 'wb').write(bytes(m))
PY
rm -f /tmp/kx-eicar.com
