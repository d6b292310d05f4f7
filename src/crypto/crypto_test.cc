// Known-answer tests of the crypto helpers. Values that a client checks are
// compared with published vectors or with the openssl command line, an
// implementation independent of ours.

#include "src/crypto/crypto.h"
#include "src/crypto/gcm_seal.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

bytes_t unhex(std::string_view hex) {
  bytes_t out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string{hex.substr(i, 2)}, nullptr, 16)));
  }
  return out;
}

bytes_t concat(const bytes_t &a, const bytes_t &b) {
  bytes_t out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bytes_t to_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Whether text has the shape of pattern: 'H' an upper-case hex digit, 'D' a
// decimal digit, any other character itself.
bool shaped(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = pattern[i] == 'H' ? (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))
                  : pattern[i] == 'D' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                                      : c == pattern[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

// ---- the openssl command line ----------------------------------------------

std::string find_openssl() {
  const char *path = std::getenv("PATH");
  std::stringstream dirs{path ? path : "/usr/bin:/bin"};
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path{dir} / "openssl";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

struct cli_result_t {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs openssl in dir; the test fails when it cannot start or takes too long.
cli_result_t openssl(const vt::test::temp_dir_t &dir, std::vector<std::string> args) {
  static const std::string program = find_openssl();
  args.insert(args.begin(), program);
  vt::test::child_process_t child{args, {}, dir.path().string()};
  child.close_stdin();
  const auto exit = child.wait(60s);
  EXPECT_TRUE(exit.has_value()) << "openssl did not finish";
  // wait() returns at the exit, possibly before the output is all read; a
  // text that never comes makes this return once both streams are closed.
  child.wait_for_output(std::string(1, '\0') + "end of output", 10s);
  return {exit ? exit->code : -1, child.out(), child.err()};
}

#define REQUIRE_OPENSSL()                                                  \
  do {                                                                     \
    if (find_openssl().empty()) {                                          \
      if (std::getenv("REQUIRE_SERVICES")) {                               \
        FAIL() << "the openssl program is missing";                        \
      }                                                                    \
      GTEST_SKIP() << "the openssl program is missing";                    \
    }                                                                      \
  } while (0)

// ---- AES-128-GCM -----------------------------------------------------------

struct gcm_vector_t {
  const char *name, *key, *iv, *plaintext, *ciphertext, *tag;
};

// The AES-128 cases of NIST's published GCM test vectors (no AAD).
const gcm_vector_t gcm_vectors[] = {
  {"empty", "00000000000000000000000000000000", "000000000000000000000000", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
  {"one_block", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
  {"four_blocks", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
   "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
   "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
   "4d5c2af327cd64a62cf35abd2ba6fab4"},
};

// Runs the body with sealing on the processor's instructions (where it has
// them) and on OpenSSL alone.
void on_both_seal_paths(const std::function<void()> &body) {
  for (const bool processor : {true, false}) {
    SCOPED_TRACE(processor ? "processor instructions" : "OpenSSL alone");
    crypto::detail::gcm_seal_enable_for_test(processor);
    body();
  }
  crypto::detail::gcm_seal_enable_for_test(true);
}

// The seal of an OpenSSL context made for this one packet: tag then ciphertext.
bytes_t openssl_seal(const bytes_t &key, const bytes_t &iv, const bytes_t &plain) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  bytes_t out(16 + plain.size());
  int n = 0, tail = 0;
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data() + 16, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + 16 + n, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

TEST(CryptoGcm, KnownAnswersSealAndOpen) {
  on_both_seal_paths([] {
  for (const auto &v : gcm_vectors) {
    SCOPED_TRACE(v.name);
    const auto key = unhex(v.key), iv = unhex(v.iv), plain = unhex(v.plaintext);
    const auto tagged = concat(unhex(v.tag), unhex(v.ciphertext));
    crypto::aes_gcm_t gcm{key, false};

    bytes_t out(16 + plain.size());
    ASSERT_EQ(gcm.encrypt(plain, out, iv), static_cast<int>(plain.size()));
    EXPECT_EQ(out, tagged);

    bytes_t tag(16), cipher(plain.size());
    ASSERT_EQ(gcm.encrypt(plain, tag, cipher, iv), static_cast<int>(plain.size()));
    EXPECT_EQ(concat(tag, cipher), tagged);

    bytes_t opened{1, 2, 3};
    ASSERT_EQ(gcm.decrypt(tagged, opened, iv), 0);
    EXPECT_EQ(opened, plain);
  }
  });
}

// Every length up to twenty blocks and the stream's packet sizes, in place
// and into another buffer, each with its own key and IV, against a fresh
// OpenSSL context per packet; what is sealed also opens.
TEST(CryptoGcm, SealMatchesOpenSslAtEveryLength) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 20 * 16 + 1; ++n) {
    lengths.push_back(n);
  }
  for (std::size_t n : {1008u, 1024u, 1040u, 1400u, 1408u, 4099u, 65536u}) {
    lengths.push_back(n);
  }
  std::mt19937 random(11);
  auto random_bytes = [&](std::size_t n) {
    bytes_t out(n);
    for (auto &b : out) {
      b = static_cast<std::uint8_t>(random());
    }
    return out;
  };
  on_both_seal_paths([&] {
    for (const std::size_t n : lengths) {
      SCOPED_TRACE(testing::Message() << n << " bytes");
      const bytes_t key = random_bytes(16), iv = random_bytes(12), plain = random_bytes(n);
      const bytes_t expected = openssl_seal(key, iv, plain);
      crypto::aes_gcm_t gcm{key, false}, receiver{key, false};

      bytes_t out(16 + n);
      ASSERT_EQ(gcm.encrypt(plain, out, iv), static_cast<int>(n));
      ASSERT_EQ(out, expected);

      bytes_t in_place = plain, tag(16);
      ASSERT_EQ(gcm.encrypt(in_place, tag, in_place, iv), static_cast<int>(n));
      ASSERT_EQ(concat(tag, in_place), expected);

      bytes_t opened;
      ASSERT_EQ(receiver.decrypt(expected, opened, iv), 0);
      ASSERT_EQ(opened, plain);
    }
  });
}

TEST(CryptoGcm, AnyAlteredByteIsRefused) {
  const auto &v = gcm_vectors[2];
  const auto iv = unhex(v.iv);
  const auto tagged = concat(unhex(v.tag), unhex(v.ciphertext));
  crypto::aes_gcm_t gcm{unhex(v.key), false};
  for (std::size_t i = 0; i < tagged.size(); ++i) {
    auto forged = tagged;
    forged[i] ^= 0x01;
    bytes_t out;
    EXPECT_EQ(gcm.decrypt(forged, out, iv), -1) << "byte " << i;
    EXPECT_TRUE(out.empty()) << "unauthenticated plaintext left behind, byte " << i;
  }
  // A refused packet does not spoil the object for the next one.
  bytes_t out;
  EXPECT_EQ(gcm.decrypt(tagged, out, iv), 0);
  EXPECT_EQ(out, unhex(v.plaintext));
}

TEST(CryptoGcm, ManyPacketsReuseOneObjectPerDirection) {
  on_both_seal_paths([] {
  const auto key = unhex("000102030405060708090a0b0c0d0e0f");
  crypto::aes_gcm_t sender{key, false}, receiver{key, false};
  for (int packet = 0; packet < 50; ++packet) {
    bytes_t iv(12, 0);
    iv[0] = static_cast<std::uint8_t>(packet);
    const bytes_t plain(static_cast<std::size_t>(packet * 31), static_cast<std::uint8_t>(packet));
    bytes_t sealed(16 + plain.size());
    ASSERT_EQ(sender.encrypt(plain, sealed, iv), static_cast<int>(plain.size()));
    bytes_t opened;
    ASSERT_EQ(receiver.decrypt(sealed, opened, iv), 0) << "packet " << packet;
    EXPECT_EQ(opened, plain);
    // The same packet under another IV does not open.
    iv[11] = 1;
    EXPECT_EQ(receiver.decrypt(sealed, opened, iv), -1);
  }
  // The IV length is fixed by the first call of a direction.
  bytes_t plain(8), sealed(24), opened;
  EXPECT_EQ(sender.encrypt(plain, sealed, bytes_t(16, 0)), -1);
  EXPECT_EQ(receiver.decrypt(sealed, opened, bytes_t(8, 0)), -1);
  // And the other way round: a first IV of 16 bytes keeps out one of 12.
  crypto::aes_gcm_t long_iv{key, false};
  EXPECT_EQ(long_iv.encrypt(plain, sealed, bytes_t(16, 1)), 8);
  EXPECT_EQ(long_iv.encrypt(plain, sealed, bytes_t(12, 1)), -1);
  });
}

TEST(CryptoGcm, BadInputGivesMinusOne) {
  on_both_seal_paths([] {
  const auto key = unhex("000102030405060708090a0b0c0d0e0f");
  const bytes_t iv(12, 7), plain(20, 1);
  crypto::aes_gcm_t gcm{key, false};

  for (const std::size_t size : {0u, 1u, 15u}) {
    bytes_t out{9, 9};
    EXPECT_EQ(gcm.decrypt(bytes_t(size, 0), out, iv), -1) << size;
    EXPECT_EQ(out, (bytes_t{9, 9})) << "output must stay untouched";
  }
  bytes_t short_out(16 + plain.size() - 1), tag(15), cipher(plain.size());
  EXPECT_EQ(gcm.encrypt(plain, short_out, iv), -1);
  EXPECT_EQ(gcm.encrypt(plain, tag, cipher, iv), -1);
  bytes_t tag_ok(16), short_cipher(plain.size() - 1);
  EXPECT_EQ(gcm.encrypt(plain, tag_ok, short_cipher, iv), -1);
  crypto::aes_gcm_t no_iv{key, false};
  bytes_t out(16 + plain.size());
  EXPECT_EQ(no_iv.encrypt(plain, out, bytes_t{}), -1);

  for (const std::size_t key_size : {0u, 15u, 17u, 32u}) {
    crypto::aes_gcm_t wrong{bytes_t(key_size, 1), false};
    bytes_t sealed(16 + plain.size()), opened;
    EXPECT_EQ(wrong.encrypt(plain, sealed, iv), -1) << key_size;
    EXPECT_EQ(wrong.decrypt(sealed, opened, iv), -1) << key_size;
  }
  });
}

// ---- AES-128-CBC and ECB -----------------------------------------------------

// NIST SP 800-38A F.2.1, and its PKCS#7 block from openssl enc.
const char cbc_key[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char cbc_iv[] = "000102030405060708090a0b0c0d0e0f";
const char cbc_plain[] =
  "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char cbc_cipher[] =
  "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
const char cbc_pad_block[] = "8cb82807230e1321d3fae00d18cc2012";

TEST(CryptoCbc, KnownAnswersWithAndWithoutPadding) {
  const auto key = unhex(cbc_key), iv = unhex(cbc_iv), plain = unhex(cbc_plain);
  crypto::aes_cbc_t padded{key, true};
  bytes_t out(crypto::padded_size(plain.size()));
  // Twice with one object: the second call reloads only the IV.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(padded.encrypt(plain, out, iv), 80);
    EXPECT_EQ(out, concat(unhex(cbc_cipher), unhex(cbc_pad_block))) << "round " << round;
  }
  bytes_t short_out(16);
  ASSERT_EQ(padded.encrypt(to_bytes("abc"), short_out, iv), 16);
  EXPECT_EQ(short_out, unhex("f327e7290b9b923d29d949db2c9f75cc"));

  crypto::aes_cbc_t raw{key, false};
  bytes_t raw_out(plain.size());
  ASSERT_EQ(raw.encrypt(plain, raw_out, iv), 64);
  EXPECT_EQ(raw_out, unhex(cbc_cipher));
}

TEST(CryptoCbc, BadInputGivesMinusOne) {
  const auto key = unhex(cbc_key), iv = unhex(cbc_iv);
  crypto::aes_cbc_t padded{key, true};
  bytes_t out(32);
  EXPECT_EQ(padded.encrypt(bytes_t(16), std::span{out}.first(31), iv), -1) << "no room for the pad block";
  EXPECT_EQ(padded.encrypt(bytes_t(16), out, bytes_t(12)), -1) << "IV must be 16 bytes";
  crypto::aes_cbc_t raw{key, false};
  EXPECT_EQ(raw.encrypt(bytes_t(17), out, iv), -1) << "partial block without padding";
  crypto::aes_cbc_t wrong{bytes_t(8), true};
  EXPECT_EQ(wrong.encrypt(bytes_t(16), out, iv), -1);
}

// FIPS-197 appendix C.1, and the PKCS#7 block from openssl enc.
TEST(CryptoEcb, Fips197KnownAnswer) {
  const auto key = unhex("000102030405060708090a0b0c0d0e0f");
  const auto plain = unhex("00112233445566778899aabbccddeeff");
  const auto block = unhex("69c4e0d86a7b0430d8cdb78070b4c55a");

  crypto::aes_ecb_t raw{key, false};
  bytes_t out, back;
  ASSERT_EQ(raw.encrypt(plain, out), 0);
  EXPECT_EQ(out, block);
  ASSERT_EQ(raw.decrypt(out, back), 0);
  EXPECT_EQ(back, plain);

  crypto::aes_ecb_t padded{key, true};
  ASSERT_EQ(padded.encrypt(plain, out), 0);
  EXPECT_EQ(out, concat(block, unhex("954f64f2e4e86e9eee82d20216684899")));
  ASSERT_EQ(padded.decrypt(out, back), 0);
  EXPECT_EQ(back, plain);
  // The block alone decrypts to ...ff, which is no valid padding.
  EXPECT_EQ(padded.decrypt(block, back), -1);
}

TEST(CryptoEcb, BadInputGivesMinusOne) {
  const auto key = unhex("000102030405060708090a0b0c0d0e0f");
  crypto::aes_ecb_t raw{key, false};
  bytes_t out;
  EXPECT_EQ(raw.encrypt(bytes_t(17), out), -1);
  EXPECT_EQ(raw.decrypt(bytes_t(17), out), -1);
  // Still usable after a failure.
  EXPECT_EQ(raw.encrypt(bytes_t(32), out), 0);
  EXPECT_EQ(out.size(), 32u);
  crypto::aes_ecb_t wrong{bytes_t(15), false};
  EXPECT_EQ(wrong.encrypt(bytes_t(16), out), -1);
}

// ---- digests -----------------------------------------------------------------

TEST(CryptoDigest, Sha256HexIsUpperCaseLastByteFirst) {
  EXPECT_EQ(crypto::sha256_hex("abc"), "AD1500F261FF10B49C7A1796A36103B02322AE5DDE404141EACF018FBF1678BA");
  EXPECT_EQ(crypto::sha256_hex(""), "55B852781B9995A44C939B64E441AE2724B96F99C8F4FB9A141CFC9842C4B0E3");
  crypto::digest_t counting;
  for (std::size_t i = 0; i < counting.size(); ++i) {
    counting[i] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ(crypto::digest_hex(counting), "1F1E1D1C1B1A191817161514131211100F0E0D0C0B0A09080706050403020100");
  EXPECT_EQ(crypto::sha256(crypto::bytes_of("abc"))[0], 0xba);
}

TEST(CryptoDigest, PairingKeyIsFirstHalfOfSaltThenPin) {
  bytes_t salt(16);
  for (std::size_t i = 0; i < salt.size(); ++i) {
    salt[i] = static_cast<std::uint8_t>(i);
  }
  const auto expected = unhex("bad0b4f7cae08eb7c1b5acc763a8ed25");
  EXPECT_EQ(crypto::derive_pairing_key(salt, "1234"), expected);
  auto longer = salt;
  longer.push_back(0xee);
  EXPECT_EQ(crypto::derive_pairing_key(longer, "1234"), expected) << "only the first 16 salt bytes count";
  EXPECT_TRUE(crypto::derive_pairing_key(bytes_t(15), "1234").empty());
  EXPECT_TRUE(crypto::derive_pairing_key(bytes_t{}, "1234").empty());
}

// ---- random values -------------------------------------------------------------

TEST(CryptoRandom, SizesAlphabetAndHex) {
  EXPECT_TRUE(crypto::random_bytes(0).empty());
  const auto a = crypto::random_bytes(33), b = crypto::random_bytes(33);
  EXPECT_EQ(a.size(), 33u);
  EXPECT_NE(a, b);

  const std::string alphabet = "ABCDEFGHIJ";
  const auto text = crypto::random_text(1000, alphabet);
  ASSERT_EQ(text.size(), 1000u);
  const std::set<char> seen(text.begin(), text.end());
  EXPECT_EQ(seen, std::set<char>(alphabet.begin(), alphabet.end()));
  EXPECT_EQ(crypto::random_text(5, "x"), "xxxxx");
  EXPECT_TRUE(crypto::random_text(5, "").empty());
  EXPECT_TRUE(crypto::random_text(0, alphabet).empty());

  const auto hex = crypto::random_hex32();
  EXPECT_TRUE(shaped(hex, std::string(64, 'H'))) << hex;
  EXPECT_NE(hex, crypto::random_hex32());
}

int failing_bytes(unsigned char *, int) {
  return 0;
}
int failing_status() {
  return 0;
}

// A broken random source must never hand out a predictable value.
TEST(CryptoRandom, FailingSourceFailsLoudly) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  static const RAND_METHOD broken{nullptr, failing_bytes, nullptr, nullptr, failing_bytes, failing_status};
  ASSERT_EQ(RAND_set_rand_method(&broken), 1);
  EXPECT_THROW(crypto::random_bytes(16), std::runtime_error);
  EXPECT_THROW(crypto::random_hex32(), std::runtime_error);
  EXPECT_THROW(crypto::random_text(4, "ab"), std::runtime_error);
  const auto creds = crypto::make_self_signed_creds("x", 2048);
  RAND_set_rand_method(RAND_OpenSSL());
#pragma GCC diagnostic pop
  EXPECT_FALSE(creds.has_value());
  EXPECT_EQ(crypto::random_bytes(16).size(), 16u);
}

// ---- expiry text ---------------------------------------------------------------

TEST(CryptoExpiry, DaysFromNowInUtc) {
  EXPECT_EQ(crypto::expiry_time_text(0), "");
  EXPECT_EQ(crypto::expiry_time_text(-3), "");
  for (const int days : {1, 3650}) {
    const auto text = crypto::expiry_time_text(days);
    ASSERT_TRUE(shaped(text, "DDDD-DD-DD DD:DD:DD")) << text;
    std::tm tm{};
    ASSERT_TRUE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm));
    const auto expected = std::time(nullptr) + std::time_t{days} * 86400;
    EXPECT_LE(std::abs(timegm(&tm) - expected), 5) << text;
  }
}

// ---- PEM, signatures and the host's credentials ------------------------------

class CryptoCreds : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto made = crypto::make_self_signed_creds("Vantorel Test Host", 2048);
    ASSERT_TRUE(made.has_value()) << made.error();
    creds_ = new crypto::pem_creds_t{std::move(*made)};
  }
  static void TearDownTestSuite() {
    delete creds_;
    creds_ = nullptr;
  }
  static const crypto::pem_creds_t &creds() { return *creds_; }

  vt::test::temp_dir_t dir_;

private:
  static crypto::pem_creds_t *creds_;
};
crypto::pem_creds_t *CryptoCreds::creds_ = nullptr;

TEST_F(CryptoCreds, CommandLineReadsRsa2048Sha256Version3) {
  REQUIRE_OPENSSL();
  dir_.write("cert.pem", creds().cert_pem);
  const auto text = openssl(dir_, {"x509", "-in", "cert.pem", "-noout", "-text"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("Version: 3 (0x2)"), std::string::npos);
  EXPECT_NE(text.out.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.out.find("Subject: CN = Vantorel Test Host"), std::string::npos);
  EXPECT_NE(text.out.find("Issuer: CN = Vantorel Test Host"), std::string::npos);
  EXPECT_EQ(creds().key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << "unencrypted PKCS#8";

  dir_.write("key.pem", creds().key_pem);
  const auto check = openssl(dir_, {"pkey", "-in", "key.pem", "-noout", "-check"});
  EXPECT_EQ(check.code, 0) << check.err;
}

TEST_F(CryptoCreds, ValidityAndSerial) {
  const auto cert = crypto::read_cert(creds().cert_pem);
  ASSERT_TRUE(cert);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 7300);
  EXPECT_EQ(seconds, 0);
  int from_now = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &from_now, nullptr, X509_get0_notBefore(cert.get())), 1);
  EXPECT_EQ(days, 0);
  EXPECT_LE(std::abs(from_now), 600);

  EXPECT_EQ(X509_get_version(cert.get()), 2);
  util::uniq_ptr<BIGNUM, BN_free> serial{ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr)};
  ASSERT_TRUE(serial);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 159);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
}

TEST_F(CryptoCreds, TooSmallKeyIsReportedNotPartial) {
  const auto made = crypto::make_self_signed_creds("x", 256);
  ASSERT_FALSE(made.has_value());
  EXPECT_FALSE(made.error().empty());
}

TEST_F(CryptoCreds, PemRoundTripsAndRejectsGarbage) {
  const auto cert = crypto::read_cert(creds().cert_pem);
  const auto key = crypto::read_key(creds().key_pem);
  ASSERT_TRUE(cert);
  ASSERT_TRUE(key);
  EXPECT_EQ(crypto::cert_to_pem(cert.get()), creds().cert_pem);
  EXPECT_EQ(crypto::key_to_pem(key.get()), creds().key_pem);

  EXPECT_FALSE(crypto::read_cert(""));
  EXPECT_FALSE(crypto::read_cert("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(crypto::read_key(creds().cert_pem));
  EXPECT_FALSE(crypto::read_cert(creds().cert_pem.substr(0, creds().cert_pem.size() / 2)));
  EXPECT_TRUE(crypto::cert_signature(nullptr).empty());
}

TEST_F(CryptoCreds, EncryptedKeyIsRefusedWithoutPrompting) {
  REQUIRE_OPENSSL();
  const auto made = openssl(dir_, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes-128-cbc", "-pass", "pass:secret", "-out", "enc.pem"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_FALSE(crypto::read_key(dir_.read("enc.pem")));
}

TEST_F(CryptoCreds, CertificateSignatureBytesMatchCommandLine) {
  REQUIRE_OPENSSL();
  dir_.write("cert.pem", creds().cert_pem);
  const auto text = openssl(dir_, {"x509", "-in", "cert.pem", "-noout", "-text", "-certopt", "no_header,no_version,no_serial,no_signame,no_validity,no_subject,no_issuer,no_pubkey,no_extensions,no_aux"});
  ASSERT_EQ(text.code, 0) << text.err;
  std::string hex;
  for (const char c : text.out.substr(text.out.find("Signature Value:") + 16)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += c;
    }
  }
  const auto cert = crypto::read_cert(creds().cert_pem);
  const auto signature = crypto::cert_signature(cert.get());
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_EQ(bytes_t(signature.begin(), signature.end()), unhex(hex));
}

TEST_F(CryptoCreds, SignatureMadeHereVerifiesOnCommandLine) {
  REQUIRE_OPENSSL();
  const auto key = crypto::read_key(creds().key_pem);
  const std::string data = "the client's challenge and secret";
  const auto signature = crypto::sign_sha256(key.get(), crypto::bytes_of(data));
  ASSERT_EQ(signature.size(), 256u);
  dir_.write("cert.pem", creds().cert_pem);
  dir_.write("data.bin", data);
  dir_.write("sig.bin", std::string(signature.begin(), signature.end()));
  const auto pub = openssl(dir_, {"x509", "-in", "cert.pem", "-noout", "-pubkey"});
  ASSERT_EQ(pub.code, 0) << pub.err;
  dir_.write("pub.pem", pub.out);

  const auto ok = openssl(dir_, {"dgst", "-sha256", "-verify", "pub.pem", "-signature", "sig.bin", "data.bin"});
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("Verified OK"), std::string::npos);
  dir_.write("data.bin", data + "!");
  EXPECT_NE(openssl(dir_, {"dgst", "-sha256", "-verify", "pub.pem", "-signature", "sig.bin", "data.bin"}).code, 0);

  EXPECT_TRUE(crypto::sign_sha256(nullptr, crypto::bytes_of(data)).empty());
}

TEST_F(CryptoCreds, SignatureMadeOnCommandLineVerifiesHere) {
  REQUIRE_OPENSSL();
  const std::string data = "server challenge";
  dir_.write("key.pem", creds().key_pem);
  dir_.write("data.bin", data);
  const auto signed_ = openssl(dir_, {"dgst", "-sha256", "-sign", "key.pem", "-out", "sig.bin", "data.bin"});
  ASSERT_EQ(signed_.code, 0) << signed_.err;
  const auto signature = to_bytes(dir_.read("sig.bin"));
  const auto cert = crypto::read_cert(creds().cert_pem);

  EXPECT_TRUE(crypto::verify_sha256(cert.get(), crypto::bytes_of(data), signature));
  EXPECT_FALSE(crypto::verify_sha256(cert.get(), crypto::bytes_of(data + "x"), signature));
  auto forged = signature;
  forged[100] ^= 0x40;
  EXPECT_FALSE(crypto::verify_sha256(cert.get(), crypto::bytes_of(data), forged));
  EXPECT_FALSE(crypto::verify_sha256(cert.get(), crypto::bytes_of(data), bytes_t{}));
  EXPECT_FALSE(crypto::verify_sha256(nullptr, crypto::bytes_of(data), signature));
}

// ---- certificate store ---------------------------------------------------------

// Client certificates made by the openssl command line: one with serial 0
// as real clients send, an expired one, one not yet valid, and a stranger.
class CryptoCertStore : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_OPENSSL();
    dir_.write("ca.cnf",
      "[ ca ]\ndefault_ca = ca_x\n[ ca_x ]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
      "default_md = sha256\npolicy = pol\nunique_subject = no\n[ pol ]\ncommonName = supplied\n");
    dir_.write("index.txt", "");
    dir_.write("serial", "01\n");
    run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "key.pem"});
    run({"req", "-x509", "-key", "key.pem", "-subj", "/CN=serial-zero", "-set_serial", "0", "-days", "30", "-out", "zero.pem"});
    run({"req", "-x509", "-key", "key.pem", "-subj", "/CN=stranger", "-days", "30", "-out", "stranger.pem"});
    dated("expired", "20000101000000Z", "20010101000000Z");
    dated("future", "20900101000000Z", "20910101000000Z");
  }

  void run(std::vector<std::string> args) {
    const auto r = openssl(dir_, std::move(args));
    ASSERT_EQ(r.code, 0) << r.err;
  }

  void dated(const std::string &name, const std::string &from, const std::string &to) {
    run({"req", "-new", "-key", "key.pem", "-subj", "/CN=" + name, "-out", name + ".csr"});
    run({"ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "key.pem", "-in", name + ".csr", "-out", name + ".pem", "-startdate", from, "-enddate", to, "-notext"});
  }

  crypto::x509_t cert(const std::string &name) const {
    auto c = crypto::read_cert(dir_.read(name + ".pem"));
    EXPECT_TRUE(c) << name;
    return c;
  }

  vt::test::temp_dir_t dir_;
};

TEST_F(CryptoCertStore, VerifiesAgainstStoredCertificates) {
  ASSERT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert("zero").get())), 0);

  struct case_t {
    const char *name;
    std::vector<std::string> stored;
    std::string peer;
    bool trusted;
  };
  const case_t cases[] = {
    {"empty store", {}, "zero", false},
    {"serial zero", {"zero"}, "zero", true},
    {"expired", {"expired"}, "expired", true},
    {"not yet valid", {"future"}, "future", true},
    {"found after another client", {"stranger", "expired", "zero"}, "zero", true},
    {"not paired", {"stranger", "expired"}, "zero", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    crypto::cert_store_t store;
    for (const auto &name : c.stored) {
      ASSERT_TRUE(store.add(cert(name)));
    }
    const auto peer = cert(c.peer);
    const char *error = store.verify(peer.get());
    EXPECT_EQ(error == nullptr, c.trusted) << (error ? error : "trusted");
    if (!c.trusted) {
      EXPECT_STRNE(error, "ok");  // a refusal names its reason
    }
    // The reused context gives the same answer again.
    EXPECT_EQ(store.verify(peer.get()) == nullptr, c.trusted);
  }
}

TEST_F(CryptoCertStore, ClearForgetsEveryClient) {
  crypto::cert_store_t store;
  ASSERT_TRUE(store.add(cert("zero")));
  const auto peer = cert("zero");
  ASSERT_EQ(store.verify(peer.get()), nullptr);
  store.clear();
  EXPECT_STREQ(store.verify(peer.get()), "no client is paired");  // the reason in words, not "ok"
  EXPECT_FALSE(store.add(nullptr));
  EXPECT_NE(store.verify(nullptr), nullptr);
}

} // namespace
