#!/usr/bin/env bash
# Makes the certificates and keys that the Authenticode verifier's tests sign with, in DIR:
# a test root and intermediate, code-signing leaves (valid, expired in 2021, without the
# codeSigning usage, with a key under 1024 bits, with ECDSA keys on P-256 and on secp256k1),
# a timestamping authority under the root
# (and one with a weak key), a second root with a leaf and a TSA of its own that nobody
# trusts, a CA that requires an explicit policy, an old-style root without basicConstraints,
# an intermediate without them, decoys of the intermediate (same name and key identifier)
# and of the leaf (same issuer and serial) on other keys, and a stray key. trusted.pem holds the roots the tests trust. Dates are
# fixed, so the set can be reused.
set -euo pipefail

dir=${1:?usage: make_signing_fixtures.sh DIR}
mkdir -p "$dir"
cd "$dir"

cat > extensions.cnf <<'CNF'
[ root ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ intermediate ]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ codesign ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ server ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ tsa ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ policy_ca ]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
policyConstraints = critical, requireExplicitPolicy:0
certificatePolicies = 1.3.6.1.4.1.55555.3
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ old_root ]
subjectKeyIdentifier = hash
[ no_constraints_ca ]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF

new_key() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"${2:-2048}" -out "$1.key" 2>/dev/null
}

# A CA's own database and configuration for `openssl ca`, which alone sets both dates.
make_ca_config() {
  local name=$1
  mkdir -p "ca-$name"
  : > "ca-$name/index.txt"
  openssl rand -hex 8 > "ca-$name/serial"
  cat > "ca-$name/ca.cnf" <<CNF
[ ca ]
default_ca = this
[ this ]
database = ca-$name/index.txt
serial = ca-$name/serial
new_certs_dir = ca-$name
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[ anything ]
commonName = supplied
organizationName = optional
CNF
}

# issue NAME SUBJECT EXTENSION CA START END: a certificate for NAME.key signed by CA.
issue() {
  local name=$1 subject=$2 section=$3 ca=$4 start=$5 end=$6
  openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr" 2>/dev/null
  if [ "$ca" = self ]; then
    make_ca_config "$name"
    openssl ca -batch -notext -config "ca-$name/ca.cnf" -selfsign -keyfile "$name.key" \
      -in "$name.csr" -out "$name.pem" -extfile extensions.cnf -extensions "$section" \
      -startdate "$start" -enddate "$end" 2>/dev/null
  else
    openssl ca -batch -notext -config "ca-$ca/ca.cnf" -cert "$ca.pem" -keyfile "$ca.key" \
      -in "$name.csr" -out "$name.pem" -extfile extensions.cnf -extensions "$section" \
      -startdate "$start" -enddate "$end" 2>/dev/null
  fi
  rm -f "$name.csr"
}

for name in root intermediate leaf server-leaf expired-leaf tsa other-root other-leaf other-tsa stray \
  policy-ca policy-leaf old-root old-leaf no-constraints-ca no-constraints-leaf \
  decoy-intermediate decoy-leaf; do
  new_key "$name"
done
for name in weak-leaf weak-tsa; do
  new_key "$name" 1016
done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256-leaf.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out k1-leaf.key 2>/dev/null

long_start=20190101000000Z
long_end=20450101000000Z
intermediate_subject="/O=Stowline Test/CN=Stowline Test Code Signing CA"
issue root "/O=Stowline Test/CN=Stowline Test Root" root self $long_start $long_end
make_ca_config intermediate
issue intermediate "$intermediate_subject" intermediate root $long_start $long_end
issue leaf "/O=Stowline Test/CN=Stowline Test Publisher" codesign intermediate $long_start $long_end
issue server-leaf "/O=Stowline Test/CN=Stowline Test Web Server" server intermediate $long_start $long_end
issue expired-leaf "/O=Stowline Test/CN=Stowline Test Expired Publisher" codesign intermediate \
  20200101000000Z 20210101000000Z
issue weak-leaf "/O=Stowline Test/CN=Stowline Test Weak Key Publisher" codesign intermediate \
  $long_start $long_end
issue p256-leaf "/O=Stowline Test/CN=Stowline Test P-256 Publisher" codesign intermediate \
  $long_start $long_end
issue k1-leaf "/O=Stowline Test/CN=Stowline Test secp256k1 Publisher" codesign intermediate \
  $long_start $long_end
issue tsa "/O=Stowline Test/CN=Stowline Test Timestamping" tsa root $long_start $long_end
issue weak-tsa "/O=Stowline Test/CN=Stowline Test Weak Key Timestamping" tsa root $long_start $long_end
issue other-root "/O=Elsewhere/CN=Untrusted Root" root self $long_start $long_end
issue other-leaf "/O=Elsewhere/CN=Untrusted Publisher" codesign other-root $long_start $long_end
issue other-tsa "/O=Elsewhere/CN=Untrusted Timestamping" tsa other-root $long_start $long_end
make_ca_config policy-ca
issue policy-ca "/O=Stowline Test/CN=Stowline Test Explicit Policy CA" policy_ca root $long_start $long_end
issue policy-leaf "/O=Stowline Test/CN=Stowline Test Publisher Without Policy" codesign policy-ca \
  $long_start $long_end
issue old-root "/O=Stowline Test/CN=Stowline Test Old-Style Root" old_root self $long_start $long_end
issue old-leaf "/O=Stowline Test/CN=Stowline Test Publisher Under Old Root" codesign old-root \
  $long_start $long_end
make_ca_config no-constraints-ca
issue no-constraints-ca "/O=Stowline Test/CN=Stowline Test CA Without Constraints" no_constraints_ca \
  root $long_start $long_end
issue no-constraints-leaf "/O=Stowline Test/CN=Stowline Test Publisher Under Unconstrained CA" codesign \
  no-constraints-ca $long_start $long_end

# The decoy: the intermediate's name and key identifier on another key, issued by anyone.
intermediate_key_id=$(openssl x509 -in intermediate.pem -noout -ext subjectKeyIdentifier | tail -n 1 | tr -d ' ')
cat >> extensions.cnf <<CNF
[ decoy ]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = $intermediate_key_id
authorityKeyIdentifier = keyid:always
CNF
issue decoy-intermediate "$intermediate_subject" decoy other-root $long_start $long_end
# And a decoy of the leaf: the same issuer name and serial number on another key.
make_ca_config decoy-intermediate
openssl x509 -in leaf.pem -noout -serial | cut -d= -f2 > ca-decoy-intermediate/serial
issue decoy-leaf "/O=Stowline Test/CN=Stowline Test Publisher" codesign decoy-intermediate $long_start $long_end

# Chains as the signer sends them: leaf first, then the intermediate.
for name in leaf server-leaf expired-leaf weak-leaf p256-leaf k1-leaf; do
  cat "$name.pem" intermediate.pem > "$name-chain.pem"
done
cat policy-leaf.pem policy-ca.pem > policy-leaf-chain.pem
cat no-constraints-leaf.pem no-constraints-ca.pem > no-constraints-leaf-chain.pem
for name in other-leaf old-leaf; do
  cp "$name.pem" "$name-chain.pem"
done
cat root.pem old-root.pem > trusted.pem
