# Sourced by the update tests: writes a signed update description as the
# format lays it out, its object digested with openssl dgst and its
# SignedInfo text signed with openssl dgst -sha256 -sign.  Needs peer
# (runs a command without the sanitizer runtime).
# write_description FILE KEY VERSION FILENAME SIZE CHECKSUM MODE
write_description() {
  local file=$1 key=$2 version=$3 name=$4 size=$5 checksum=$6 mode=$7
  local ns="http://www.w3.org/2000/09/xmldsig#"
  local vexlo="<Vexlo xmlns=\"\"><Time>20261219120000Z</Time><Version>$version</Version><Package>A1</Package><Mode>$mode</Mode><FileName>$name</FileName><FileSize>$size</FileSize><FileChecksum>$checksum</FileChecksum><FileServer>test</FileServer><InfoTitle>Update _ID_</InfoTitle><InfoText>A new version</InfoText><InfoButton>Install</InfoButton></Vexlo>"
  local object="<Object xmlns=\"$ns\" Id=\"update1\">$vexlo</Object>"
  local digest
  digest=$(printf '%s' "$object" | peer openssl dgst -sha256 -binary | base64 -w0)
  local content="<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"></CanonicalizationMethod><SignatureMethod Algorithm=\"${ns}rsa-sha256\"></SignatureMethod><Reference URI=\"#update1\"><DigestMethod Algorithm=\"${ns}sha256\"></DigestMethod><DigestValue>$digest</DigestValue></Reference>"
  local signature
  signature=$(printf '%s' "<SignedInfo xmlns=\"$ns\">$content</SignedInfo>" |
    peer openssl dgst -sha256 -sign "$key" | base64 -w0)
  printf '%s' "<?xml version=\"1.0\" encoding=\"utf-8\" ?><Signature xmlns=\"$ns\"><SignedInfo>$content</SignedInfo><SignatureValue>$signature</SignatureValue><Object Id=\"update1\">$vexlo</Object></Signature>" > "$file"
}
# The syntax setting that admits the fields above.
update_syntax="Time;Version;Package;Mode;FileName;FileSize;FileChecksum;FileServer;InfoTitle;InfoSubTitle;InfoText;InfoImage;InfoButton"
