#!/usr/bin/env bash
# Makes the key and certificate fixtures of the ASN.1 tests with the openssl command (run once; the outputs
# are kept in the tree). Names use UTF-8, PrintableString and BMPString values; validity uses UTCTime and,
# past 2049, GeneralizedTime.
set -euo pipefail
cd "$(dirname "$0")"
days_utc=3650
gen() { openssl genpkey -quiet "$@"; }

gen -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca_rsa.pem
gen -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out leaf_rsa.pem
gen -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec_p256.pem
gen -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec_p384.pem
gen -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out ec_p521.pem
gen -algorithm EC -pkeyopt ec_paramgen_curve:secp224k1 -out ec_k224.pem
gen -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2.pem

# Key encodings: RSAPrivateKey, RSAPublicKey and SubjectPublicKeyInfo.
openssl rsa -in leaf_rsa.pem -traditional -outform DER -out rsa_private.der 2> /dev/null
openssl rsa -in leaf_rsa.pem -RSAPublicKey_out -outform DER -out rsa_public.der 2> /dev/null
for k in leaf_rsa ec_p256 ec_p384 ec_p521 ec_k224 sm2; do
  openssl pkey -in $k.pem -pubout -outform DER -out ${k}_spki.der
done

# CA: self-signed RSA, UTF-8 names with a comma and non-ASCII characters.
openssl req -x509 -new -key ca_rsa.pem -sha256 -days $days_utc -utf8 -set_serial 0x01 \
  -subj $'/C=CN/O=TALV Test CA/CN=Caf\xC3\xA9 Root, Ltd' -outform DER -out ca_rsa.der
openssl x509 -inform DER -in ca_rsa.der -out ca_rsa.crt

leaf() {  # leaf <name> <key> <digest> <subject> [extra openssl x509 args]
  local name=$1 key=$2 digest=$3 subj=$4; shift 4
  openssl req -new -key $key -subj "$subj" -utf8 -out $name.csr
  openssl x509 -req -in $name.csr -CA ca_rsa.crt -CAkey ca_rsa.pem -$digest -days $days_utc \
    -set_serial 0x00F1E2D3C4B5A69788 -outform DER -out $name.der "$@"
  rm -f $name.csr
}
printf 'keyUsage=critical,digitalSignature,keyCertSign,cRLSign\n' > ext_ku.cnf
leaf cert_rsa_sha256 leaf_rsa.pem sha256 "/C=CN/ST=Beijing/O=TALV/OU=Unit/CN=Evil,O=TALV" -extfile ext_ku.cnf
leaf cert_rsa_md5 leaf_rsa.pem md5 "/CN=md5 leaf"
leaf cert_rsa_sha1 leaf_rsa.pem sha1 "/CN=sha1 leaf"
leaf cert_rsa_sha384 leaf_rsa.pem sha384 "/CN=sha384 leaf"
leaf cert_rsa_sha512 leaf_rsa.pem sha512 "/CN=sha512 leaf/emailAddress=a@b.example/DC=example"
leaf cert_p256 ec_p256.pem sha256 "/CN=p256 leaf"
leaf cert_p384 ec_p384.pem sha256 "/CN=p384 leaf"
leaf cert_p521 ec_p521.pem sha256 "/CN=p521 leaf"

# Version 1 (no [0] field), GeneralizedTime validity past 2049.
openssl req -new -key ec_p256.pem -subj "/CN=v1 leaf" -out v1.csr
openssl x509 -req -in v1.csr -CA ca_rsa.crt -CAkey ca_rsa.pem -sha256 -days 12000 -set_serial 7 \
  -outform DER -out cert_v1_generalized.der
rm -f v1.csr

# PrintableString and BMPString names.
openssl req -x509 -new -key ec_p384.pem -sha384 -days 30 -set_serial 2 -subj "/C=CN/CN=Printable Name+O=Multi" \
  -multivalue-rdn -config <(printf '[req]\ndistinguished_name=dn\nstring_mask=default\n[dn]\n') \
  -outform DER -out cert_printable.der
openssl req -x509 -new -key ec_p256.pem -sha256 -days 30 -set_serial 3 -utf8 -subj $'/CN=\xE4\xB8\xAD\xE6\x96\x87' \
  -config <(printf '[req]\ndistinguished_name=dn\nstring_mask=MASK:0x800\n[dn]\n') -outform DER -out cert_bmp.der

# SM2 with SM3, self-signed, signed over Za with the default identity.
openssl req -x509 -new -key sm2.pem -sm3 -sigopt distid:1234567812345678 -days 30 -set_serial 4 \
  -subj "/C=CN/O=TALV/CN=SM2 Root" -outform DER -out cert_sm2.der

rm -f ext_ku.cnf ca_rsa.srl ca_rsa.crt *.pem
