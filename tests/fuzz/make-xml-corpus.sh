#!/bin/sh
# Seed corpus of the update format's XML document:
#   make-xml-corpus.sh <folder>
# writes <folder>/XmlDocument/: a description as the format lays it out
# (with a declaration and line breaks), an empty-element tag, an enveloped
# Signature, nested and unterminated elements.
set -eu
out=${1:?usage: make-xml-corpus.sh <folder>}
seed="$out/XmlDocument"
rm -rf "$seed"
mkdir -p "$seed"
ns="http://www.w3.org/2000/09/xmldsig#"
printf '<?xml version="1.0" encoding="utf-8" ?>\r\n<Signature xmlns="%s">\n  <SignedInfo><CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"></CanonicalizationMethod><SignatureMethod Algorithm="%srsa-sha256"></SignatureMethod><Reference URI="#u1"><DigestMethod Algorithm="%ssha256"></DigestMethod><DigestValue>q83vEjRWeJA=</DigestValue></Reference></SignedInfo>\n  <SignatureValue>AAEC</SignatureValue>\n  <Object Id="u1"><Vexlo xmlns=""><Time>20261219120000Z</Time><Version>06090213</Version><InfoImage /></Vexlo></Object>\n</Signature>\n' \
  "$ns" "$ns" "$ns" > "$seed/description.xml"
printf '<Object xmlns="urn:x" Id="a"><Vexlo><A b="1">x</A><Signature>s</Signature></Vexlo></Object>' > "$seed/enveloped.xml"
printf '<A><A>x</A></A><InfoTitle>t</InfoTitle><Info>i</Info>' > "$seed/nested.xml"
printf '<A b="1\n<?pi' > "$seed/unterminated.xml"
