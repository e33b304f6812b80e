#!/usr/bin/env bash
# Makes the format samples of this folder with tools no one here wrote:
# Python's email and mailbox packages, sharutils' uuencode, qpdf, and the
# OLE2 writer of libgsf (gsf). Run from this folder; the outputs are
# committed, this script records how they were made.
set -euo pipefail
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
printf '%s' "$eicar" > /tmp/kx-eicar.com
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
rm -f /tmp/kx-eicar.com
