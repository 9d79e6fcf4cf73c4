// The crypto operations of the real qf-probe binary, with vectors that come from outside this
// module: published test vectors and values computed by an independent implementation.
#include "support/probe_session.h"

#include <gtest/gtest.h>

namespace {

using qf::Json;
using qf::testing::ProbeSession;

// Sends a request built as Json and returns the answer as text. Comparing text makes member order
// and spacing count: the expected literals start with "ok" and contain no spaces between members.
std::string ask(ProbeSession &probe, const Json &request) {
  return qf::writeCanonicalJson(probe.ask(qf::writeCanonicalJson(request)));
}

// One request and the exact answer expected for it. Both pointers refer to string literals, which
// live for the whole program, so nothing here owns memory.
struct Exchange {
  // Sent to the probe exactly as written, without passing through the Json writer, which lets the
  // table hold requests with wrong types or missing members.
  const char *request;
  const char *answer;
};

// Answers come in three shapes. A successful operation gives "ok":true with its result. Arguments
// that can be read but that the operation refuses give a bare "ok":false, with no reason. A
// request that cannot be read at all adds "error":"bad_request": an odd number of hex digits,
// letters that are not hex, an absent length, or a number sent as a string. A signature that does
// not verify is none of these refusals: it gives "ok":true with "valid":false.
TEST(CryptoProbeTest, AnswersKnownVectorsAndRefusals) {
  // One session serves the whole table, so the probe also has to keep answering correctly after
  // each refusal.
  ProbeSession probe;
  // Several refusals sit right at a limit. HKDF-SHA256 yields at most 255 blocks of 32 bytes, 8160
  // in all, so 8161 fails. The refused P-256 private key equals the group order, one above the
  // largest valid scalar. The 24-byte AES key lies between the accepted 16 and 32 bytes. The two
  // signatures share r, and their s values add up to the group order; plain ECDSA would accept
  // both, but here the high one is invalid. The refused hpke.open differs from the accepted one in
  // the last info byte, 6e for 6f.
  const Exchange exchanges[] =
      {
          // "quillfence probe"
          {R"({"op":"sha256","hex":"7175696c6c66656e63652070726f6265"})",
           R"({"ok":true,"digest":"58a10143c73e8479156be5be126a869f4eb88e7321f14a11f38ca6433bcda367"})"},
          // RFC 4231 test case 4.
          {R"({"op":"hmac_sha256","key":"0102030405060708090a0b0c0d0e0f10111213141516171819","data":"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"})",
           R"({"ok":true,"mac":"82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"})"},
          // RFC 5869 test case 2.
          {R"({"op":"hkdf_sha256","ikm":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f","salt":"606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf","info":"b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff","length":82})",
           R"({"ok":true,"okm":"b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"})"},
          {R"({"op":"hkdf_sha256","ikm":"00","salt":"","info":"","length":8161})", R"({"ok":false})"},
          {R"({"op":"hkdf_sha256","ikm":"00","salt":"","info":"","length":-1})", R"({"ok":false})"},
          // McGrew-Viega test case 14 (AES-256, zero key, nonce and block).
          {R"({"op":"aes_gcm.seal","key":"0000000000000000000000000000000000000000000000000000000000000000","nonce":"000000000000000000000000","aad":"","plaintext":"00000000000000000000000000000000"})",
           R"({"ok":true,"ciphertext":"cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"})"},
          {R"({"op":"aes_gcm.open","key":"0000000000000000000000000000000000000000000000000000000000000000","nonce":"000000000000000000000000","aad":"","ciphertext":"cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"})",
           R"({"ok":true,"plaintext":"00000000000000000000000000000000"})"},
          {R"({"op":"aes_gcm.open","key":"0000000000000000000000000000000000000000000000000000000000000000","nonce":"000000000000000000000000","aad":"00","ciphertext":"cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"})",
           R"({"ok":false})"},
          {R"({"op":"aes_gcm.seal","key":"000000000000000000000000000000000000000000000000","nonce":"000000000000000000000000","aad":"","plaintext":""})",
           R"({"ok":false})"},
          {R"({"op":"aes_gcm.seal","key":"00000000000000000000000000000000","nonce":"0000","aad":"","plaintext":""})",
           R"({"ok":false})"},
          // RFC 7748 section 5.2, first vector.
          {R"({"op":"x25519","private":"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4","public":"e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"})",
           R"({"ok":true,"shared":"c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"})"},
          {R"({"op":"x25519","private":"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4","public":"0000000000000000000000000000000000000000000000000000000000000000"})",
           R"({"ok":false})"},
          {R"({"op":"x25519.public","private":"c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7"})",
           R"({"ok":true,"public":"4d5bab89b0733d9d8dcecf04f321c90b761b7765a6bdb2bddbfad3e7abdf1f66"})"},
          {R"({"op":"p256.public","private":"2b1e9c1f6f7d5c3a4b8e0d2c1a3f5e7d9c0b2a4f6e8d0c2b4a6f8e0d2c4b6a80"})",
           R"({"ok":true,"spki":"3059301306072a8648ce3d020106082a8648ce3d03010703420004ab4163fe36ae6107e125c1b3930f9999e32b6a2a7dd6b5af68eca757fd378ec592a88b931c4b52076b85fd0ac64f39a3bd9a48f6ed138d78c7789c988e96d7e9"})"},
          {R"({"op":"p256.public","private":"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"})",
           R"({"ok":false})"},
          // A signature made by another implementation, in its low-S and high-S forms.
          {R"({"op":"p256.verify","spki":"3059301306072a8648ce3d020106082a8648ce3d03010703420004ab4163fe36ae6107e125c1b3930f9999e32b6a2a7dd6b5af68eca757fd378ec592a88b931c4b52076b85fd0ac64f39a3bd9a48f6ed138d78c7789c988e96d7e9","message":"70726f6265206d657373616765","signature":"b4f84269f83a5af183c9bfc4ddb66b7b5385f3eaf268bd9c64a1f11c400a2acf1ecd7bfe848d30251e3404dcbd8294d2180f167c65e523da1b480b378c01ff9e"})",
           R"({"ok":true,"valid":true})"},
          {R"({"op":"p256.verify","spki":"3059301306072a8648ce3d020106082a8648ce3d03010703420004ab4163fe36ae6107e125c1b3930f9999e32b6a2a7dd6b5af68eca757fd378ec592a88b931c4b52076b85fd0ac64f39a3bd9a48f6ed138d78c7789c988e96d7e9","message":"70726f6265206d657373616765","signature":"b4f84269f83a5af183c9bfc4ddb66b7b5385f3eaf268bd9c64a1f11c400a2acfe13284007b72cfdbe1cbfb23427d6b2da4d7e43141327aaad871bf8b706125b3"})",
           R"({"ok":true,"valid":false})"},
          // RFC 9180 base mode with the ephemeral key from DeriveKeyPair(ikmE), computed independently.
          {R"({"op":"hpke.seal","recipientPublic":"3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d","info":"70726f626520696e666f","aad":"70726f626520616164","plaintext":"70726f626520706c61696e74657874","ikmE":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"})", R"({"ok":true,"enc":"b1f1b840de7a3241b02748cf9b05b74dc8c5e8451298738817bd76aa8ebe8c2b","ciphertext":"44c4276a4b8e006b3e369dd542777f74825825d6ed8be65ed3c3d264e0f743"})"},
          // Sealed by python's cryptography HPKE.
          {R"({"op":"hpke.open","recipientPrivate":"32333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f5051","enc":"8cfc0fa3f973ebcbf0aa45da9d8e2d23e40fcfa5ce136abd932a05d3376cb86f","info":"70726f6265206f70656e20696e666f","aad":"","ciphertext":"416497215a46b8c358adb5a002c2fb5ffcf2c1a876e5adb40b8ea65bd833e51b3ff457e09461066e"})",
           R"({"ok":true,"plaintext":"6f70656e6564207468726f756768207468652070726f6265"})"},
          {R"({"op":"hpke.open","recipientPrivate":"32333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f5051","enc":"8cfc0fa3f973ebcbf0aa45da9d8e2d23e40fcfa5ce136abd932a05d3376cb86f","info":"70726f6265206f70656e20696e666e","aad":"","ciphertext":"416497215a46b8c358adb5a002c2fb5ffcf2c1a876e5adb40b8ea65bd833e51b3ff457e09461066e"})",
           R"({"ok":false})"},
          // The reference implementation's Argon2id vector: "password", "somesalt", m = 64 MiB, t = 2, p = 1.
          {R"({"op":"argon2id","password":"70617373776f7264","salt":"736f6d6573616c74","memoryKiB":65536,"iterations":2,"parallelism":1,"length":32})",
           R"({"ok":true,"tag":"09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7"})"},
          {R"({"op":"argon2id","password":"","salt":"736f6d6573616c74","memoryKiB":64,"iterations":0,"parallelism":1,"length":32})",
           R"({"ok":false})"},
          // Unreadable requests.
          {R"({"op":"sha256","hex":"abc"})", R"({"ok":false,"error":"bad_request"})"},
          {R"({"op":"sha256","hex":"zz"})", R"({"ok":false,"error":"bad_request"})"},
          {R"({"op":"hkdf_sha256","ikm":"00","salt":"","info":""})", R"({"ok":false,"error":"bad_request"})"},
          {R"({"op":"argon2id","password":"","salt":"","memoryKiB":"64","iterations":1,"parallelism":1,"length":32})",
           R"({"ok":false,"error":"bad_request"})"},
      };
  for (const Exchange &exchange : exchanges) {
    // The answer is parsed and written again before the comparison, so whitespace sent by the
    // probe does not matter. The request is printed on a mismatch because the entries have no
    // names.
    EXPECT_EQ(qf::writeCanonicalJson(probe.ask(exchange.request)), exchange.answer) << exchange.request;
  }
}

// Feeds the probe's own output back into it: the public key and signature go to p256.verify, then
// the sealed message goes to hpke.open. Each half ends by changing one member and expecting the
// opposite outcome.
TEST(CryptoProbeTest, SignsDeterministicallyWithLowSAndRoundTrips) {
  ProbeSession probe;
  // Spliced into the requests below as plain hex text. It contains no character that JSON would
  // need escaped, so joining strings is enough.
  const std::string scalar = "2b1e9c1f6f7d5c3a4b8e0d2c1a3f5e7d9c0b2a4f6e8d0c2b4a6f8e0d2c4b6a80";
  const Json spki = probe.ask(R"({"op":"p256.public","private":")" + scalar + R"("})");
  const Json first = probe.ask(R"({"op":"p256.sign","private":")" + scalar + R"(","message":"6d"})");
  const Json second = probe.ask(R"({"op":"p256.sign","private":")" + scalar + R"(","message":"6d"})");
  // ASSERT rather than EXPECT: a refusal has no signature member, so the lines below could not go
  // on.
  ASSERT_EQ(first["ok"], true);
  // Equal answers mean equal signatures, so the ECDSA nonce cannot be drawn afresh for each call.
  EXPECT_EQ(first, second);
  const std::string signature = first["signature"];
  // 64 digits of r followed by 64 of s. The size has to be settled first, because substr(64) takes
  // s, and comparing hex text orders like comparing numbers only when both sides have the same
  // length and letter case.
  ASSERT_EQ(signature.size(), 128u);
  // s <= n/2: its first hex digit is below 8 or it is below the half order's prefix.
  EXPECT_LE(signature.substr(64), std::string("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8"));
  // Kept mutable so that the second check changes the message alone and reuses the same key and
  // signature.
  Json verify = {{"op", "p256.verify"}, {"spki", spki["spki"]}, {"message", "6d"}, {"signature", signature}};
  EXPECT_EQ(ask(probe, verify), R"({"ok":true,"valid":true})");
  // The request is still well formed, so "ok" stays true and just "valid" turns false.
  verify["message"] = "6e";
  EXPECT_EQ(ask(probe, verify), R"({"ok":true,"valid":false})");

  // The private key is 32 bytes of 0x01; the same hex is given to hpke.open below, so sealing and
  // opening use matching halves.
  const Json recipient = probe.ask(
      R"({"op":"x25519.public","private":"0101010101010101010101010101010101010101010101010101010101010101"})");
  // ikmE is the input from which the ephemeral key is derived, so this sealing is repeatable.
  const Json sealed = probe.ask(qf::writeCanonicalJson(Json{{"op", "hpke.seal"},
                                                            {"recipientPublic", recipient["public"]},
                                                            {"info", "01"},
                                                            {"aad", "02"},
                                                            {"plaintext", "0304"},
                                                            {"ikmE", "05"}}));
  // Stops here on a refusal, since the open request needs both enc and ciphertext from this
  // answer.
  ASSERT_EQ(sealed["ok"], true);
  Json open = {
      {"op", "hpke.open"},    {"recipientPrivate", "0101010101010101010101010101010101010101010101010101010101010101"},
      {"enc", sealed["enc"]}, {"info", "01"},
      {"aad", "02"},          {"ciphertext", sealed["ciphertext"]}};
  EXPECT_EQ(ask(probe, open), R"({"ok":true,"plaintext":"0304"})");
  // Additional data is not carried in the ciphertext, but the tag covers it. Changing 02 to 03
  // therefore makes the open fail as a refusal, with no plaintext returned.
  open["aad"] = "03";
  EXPECT_EQ(ask(probe, open), R"({"ok":false})");
}

}  // namespace
