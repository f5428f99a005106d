// The key records of an update site: the file as the reader takes it, and
// the chain walked over what reads from a root of the harness's own (so
// that the records' signature checks run on records it did not sign).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "integrity/signing.h"
#include "update/key_chain.h"
#include "update/key_records.h"

namespace {

std::vector<unsigned char> gRoot;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string error;
  qv::RsaKeyPtr key = qv::GenerateSigningKey(1040, &error);
  if (!key) {
    fprintf(stderr, "no signing key: %s\n", error.c_str());
    abort();
  }
  gRoot = qv::update::PublicKeyDer(*key);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qv::update::KeyRecords records;
  std::string error;
  if (!qv::update::ParseKeyRecords(bytes, records, error)) return 0;
  // What reads back must write again as the same text.
  if (qv::update::KeyRecordsText(records, error) != bytes) abort();
  qv::update::KeyChain chain;
  qv::update::WalkKeyChain(&records, gRoot, {}, chain, error);
  return 0;
}
