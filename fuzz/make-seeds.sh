#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets in OUTDIR (replaced): what the
# seed generator writes from the provider's own output, plus PKCS#7 messages,
# PKCS#12 keystores and a CSK store block made with the openssl command line
# from the same fixed key material.
#   fuzz/make-seeds.sh GENERATOR OUTDIR
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 GENERATOR OUTDIR" >&2
  exit 2
fi
gen=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
"$gen" "$out" >&2

pki=$out/pki
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A file holding selector byte $1 followed by the content of $2.
with_selector() {
  { printf "\\$(printf %03o "$1")"; cat "$2"; } > "$3"
}

# PKCS#7: selector 0 Sign, 1 Encrypt, 2 SignAndEncrypt.
p7=$out/PKCS7UnprotectFuzzer
mkdir -p "$p7"
printf 'fuzz seed message from the openssl command line\r\n' > "$work/msg"
sign=(-signer "$pki/identity.pem" -inkey "$pki/identity.key" -certfile "$pki/ca.pem" -in "$work/msg" -outform DER)
openssl smime -sign "${sign[@]}" -binary -nodetach -out "$work/attached.der"
openssl smime -sign "${sign[@]}" -binary -out "$work/detached.der"
openssl cms -sign "${sign[@]}" -binary -nodetach -nosmimecap -md sha512 -out "$work/cms-signed.der"
openssl smime -encrypt -aes256 -binary -in "$work/msg" -outform DER -out "$work/aes.der" "$pki/identity.pem"
openssl smime -encrypt -des3 -binary -in "$work/msg" -outform DER -out "$work/des3.der" "$pki/identity.pem"
openssl cms -encrypt -aes128 -binary -in "$work/msg" -outform DER -out "$work/cms-aes.der" "$pki/identity.pem"
openssl smime -encrypt -aes256 -binary -in "$work/attached.der" -outform DER -out "$work/signed-enc.der" \
  "$pki/identity.pem"
with_selector 0 "$work/attached.der" "$p7/openssl-signed-attached"
with_selector 0 "$work/detached.der" "$p7/openssl-signed-detached"
with_selector 0 "$work/cms-signed.der" "$p7/openssl-cms-signed"
with_selector 1 "$work/aes.der" "$p7/openssl-encrypted-aes"
with_selector 1 "$work/des3.der" "$p7/openssl-encrypted-des3"
with_selector 1 "$work/cms-aes.der" "$p7/openssl-cms-encrypted"
with_selector 2 "$work/signed-enc.der" "$p7/openssl-signed-encrypted"
with_selector 2 "$work/aes.der" "$p7/openssl-encrypted-only"

# PKCS#12: mode byte 0 loads the file as it is, 1 gives it a fresh MAC.
p12=$out/PKCS12KeystoreFuzzer
mkdir -p "$p12"
pass="pass:$(cat "$pki/keystore.password")"
openssl pkcs12 -export -in "$pki/identity.pem" -inkey "$pki/identity.key" -certfile "$pki/ca.pem" \
  -name encryption -passout "$pass" -out "$work/modern.p12"
openssl pkcs12 -export -legacy -in "$pki/identity.pem" -inkey "$pki/identity.key" -certfile "$pki/ca.pem" \
  -name encryption -passout "$pass" -out "$work/legacy.p12"
openssl pkcs12 -export -nokeys -in "$pki/ca.pem" -name ca -passout "$pass" -out "$work/certs-only.p12"
# Certificates outside the encrypted safe too (-certpbe NONE), keys in plain
# bags (-keypbe NONE), other algorithm pairs, a SHA-512 MAC and none.
p12export() {
  local name=$1
  shift
  openssl pkcs12 -export -in "$pki/identity.pem" -inkey "$pki/identity.key" -certfile "$pki/ca.pem" \
    -name encryption -caname ca -passout "$pass" -out "$work/$name.p12" "$@"
}
p12export plain-certs -certpbe NONE
p12export legacy-plain-certs -legacy -certpbe NONE
p12export plain-all -certpbe NONE -keypbe NONE -macalg sha512
p12export plain-all-nomac -certpbe NONE -keypbe NONE -nomac
p12export des-certs -descert -keypbe AES-128-CBC
p12export mixed-pbe -certpbe AES-128-CBC -keypbe PBE-SHA1-3DES -macalg sha1
for f in modern legacy certs-only plain-certs legacy-plain-certs plain-all plain-all-nomac des-certs mixed-pbe; do
  with_selector 0 "$work/$f.p12" "$p12/openssl-$f"
  with_selector 1 "$work/$f.p12" "$p12/openssl-$f-remac"
done
# The parts the target packs into a file itself: mode 2 the authenticated
# safe, mode 4 the bags of one safe.
octets() { openssl asn1parse -inform DER -in "$1" | awk -F: '/d=3 .*OCTET STRING/ {print $1 + 0}'; }
openssl asn1parse -inform DER -in "$work/plain-all.p12" -strparse "$(octets "$work/plain-all.p12" | head -n 1)" \
  -noout -out "$work/auth-safe.der"
with_selector 2 "$work/auth-safe.der" "$p12/openssl-plain-all-auth-safe"
i=0
for offset in $(octets "$work/auth-safe.der"); do
  openssl asn1parse -inform DER -in "$work/auth-safe.der" -strparse "$offset" -noout -out "$work/bags-$i.der"
  with_selector 4 "$work/bags-$i.der" "$p12/openssl-plain-all-bags-$i"
  i=$((i + 1))
done

# A CSK store block sealed by the command line: 24 salt bytes, then 0x01 and
# the DER entry under AES-128-ECB keyed by the first 16 bytes of
# SHA-256(password).
csk=$out/CSKStoreFuzzer
mkdir -p "$csk"
created=$(date -u -d '-1 day' +%y%m%d%H%M%SZ)
printf 'asn1=SEQUENCE:csk\n[csk]\nc=OID:aes-128-cbc\nt=UTCTIME:%s\nk=FORMAT:HEX,OCTETSTRING:000102030405060708090a0b0c0d0e0f\n' \
  "$created" > "$work/block.cnf"
openssl asn1parse -genconf "$work/block.cnf" -out "$work/block.der" -noout
{ printf '\001'; cat "$work/block.der"; } > "$work/block.rec"
key=$(printf %s "$(cat "$pki/csk.password")" | openssl dgst -sha256 -r | cut -c1-32)
openssl enc -aes-128-ecb -K "$key" -in "$work/block.rec" -out "$work/block.ct"
head -c 24 /dev/zero | tr '\0' '\141' > "$work/block.salt"
{
  echo "-----BEGIN CSK V4.0-----"
  cat "$work/block.salt" "$work/block.ct" | openssl base64 -A
  echo
  echo "-----END CSK V4.0-----"
} > "$csk/openssl-block"

# Record plaintexts for the entry target: the command line's, and those of
# the provider's own store (its current-form blocks), opened.
entry=$out/CSKEntryFuzzer
mkdir -p "$entry"
cp "$work/block.rec" "$entry/openssl-entry"
i=0
for body in $(awk '/^-----BEGIN CSK V4.0-----/ { getline; print }' "$csk/store"); do
  printf %s "$body" | openssl base64 -d -A | tail -c +25 |
    openssl enc -d -aes-128-ecb -K "$key" -out "$entry/provider-entry-$i"
  i=$((i + 1))
done

# Text inputs: distinguished names, the gateway file, the FIPS policy file,
# the names of the certs folder.
text_seed() {
  mkdir -p "$out/$1"
  printf "$3" > "$out/$1/$2"
}
text_seed DNParserFuzzer identity 'C=CA, O=Fuzz Test, CN=Fuzz Server Identity'
text_seed DNParserFuzzer long-names 'COMMONNAME = a b ,ORGANIZATIONNAME=o, organizationUnitName=u,LOCALITYNAME=l, StateOrProvinceName=s, COUNTRYNAME=CA, EMAIL=a@example.com'
text_seed DNParserFuzzer short-names 'e=a@example.com,ou=u,l=l,st=s,sp=s,o=o,cn=c,c=CA'
text_seed CGILoggingSwitchFuzzer on 'logLevel=3\ngwCGILoggingConfig=/cgi-bin/logging.conf\n'
text_seed CGILoggingSwitchFuzzer commented '# gwCGILoggingConfig=on\r\nother=1 # gwCGILoggingConfig\r\n'
text_seed FipsPolicyFuzzer lifted '# policy\nRejectNonFipsJavaScriptHashes = FALSE\n'
text_seed FipsPolicyFuzzer kept 'RejectNonFipsJavaScriptHashes=true\r\nOther = FALSE\n'
text_seed InstallationIdFuzzer found 'trust.pem/ca.pem/INSTALLID_0123456789/INSTALLID_other'
text_seed InstallationIdFuzzer none 'trust.pem/ca.pem'

echo "seeds in $out: $(find "$out" -type f ! -path "$pki/*" | wc -l) files" >&2
