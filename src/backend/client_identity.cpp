/*
 * Turns PEM text into a ClientIdentity holding the certificates in text order, a private key and
 * the fingerprint of the first certificate. parse_client_identity walks the blocks and gives each
 * PRIVATE KEY block to decode_pkcs8, which retries through pkcs8_v2_as_v1 when OpenSSL can't read
 * the bytes as they are. The two TLV helpers take such a document apart and build its replacement.
 * An identity is returned only if the key belongs to the first certificate; otherwise the caller
 * gets an error text.
 */
#include "backend/client_identity.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "backend/openssl_error.hpp"
#include "core/secure_buffer.hpp"

namespace quorin::backend {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// `header` counts the tag and length bytes and `length` the content, so a whole element spans
// header + length bytes.
struct Tlv {
  std::uint8_t tag;
  std::size_t header;
  std::size_t length;
};

// One DER element at the start of `der`; nullopt when it does not fit.
std::optional<Tlv> read_tlv(std::span<const std::uint8_t> der) {
  if (der.size() < 2) return std::nullopt;
  const std::uint8_t tag = der[0];
  std::size_t length = der[1];
  std::size_t header = 2;
  // A set top bit means the low seven bits count the length bytes that follow: 0x82 0x01 0x2C
  // gives length 300 and header 4. A count of zero, DER's forbidden indefinite form, and counts
  // above three are rejected.
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 3 || der.size() < 2 + bytes) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | der[2 + i];
    header += bytes;
  }
  // The subtraction can't wrap, because the checks above ensure that the header fits; adding the
  // two values is avoided.
  if (der.size() - header < length) return std::nullopt;
  return Tlv{tag, header, length};
}

// Uses the shortest length form, as DER requires: 100 is one byte 0x64, 200 is 0x81 0xC8, and 300
// is 0x82 0x01 0x2C. Content must not exceed 65,535 bytes, the most two length bytes can express.
void append_tlv(std::vector<std::uint8_t>& out, std::uint8_t tag,
                std::span<const std::uint8_t> content) {
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
}

// OpenSSL 3.0 reads only version-1 PKCS#8; the agent's keys are version 2
// (OneAsymmetricKey, RFC 5958) with the public key attached. Rewrites such a
// document as version 1 without the public key; nullopt when it is not one.
std::optional<SecureBuffer> pkcs8_v2_as_v1(std::span<const std::uint8_t> der) {
  const auto outer = read_tlv(der);
  if (!outer || outer->tag != 0x30 || outer->header + outer->length != der.size()) {
    return std::nullopt;
  }
  auto rest = der.subspan(outer->header, outer->length);
  std::vector<std::uint8_t> body;
  // The rewritten body is never longer than the input, so reserving that much prevents a
  // reallocation that would leave key bytes behind in freed memory.
  body.reserve(der.size());
  int index = 0;
  bool v2 = false;
  while (!rest.empty()) {
    const auto el = read_tlv(rest);
    if (!el) {
      secure_zero(body.data(), body.size());
      return std::nullopt;
    }
    const auto whole = rest.subspan(0, el->header + el->length);
    if (index == 0) {
      // version INTEGER: 1 means v2.
      if (el->tag != 0x02 || el->length != 1 || whole[el->header] != 0x01) return std::nullopt;
      v2 = true;
      const std::uint8_t zero = 0;
      append_tlv(body, 0x02, std::span<const std::uint8_t>(&zero, 1));
    } else if (el->tag != 0x81 && el->tag != 0xA1) {  // drop [1] publicKey
      body.insert(body.end(), whole.begin(), whole.end());
    }
    rest = rest.subspan(whole.size());
    ++index;
  }
  // An outer sequence with no content never enters the loop and ends here.
  if (!v2) return std::nullopt;
  std::vector<std::uint8_t> out;
  append_tlv(out, 0x30, body);
  secure_zero(body.data(), body.size());
  SecureBuffer result(out);
  secure_zero(out.data(), out.size());
  return result;
}

// Returns an owned key or null. The d2i calls advance the pointer they are given, so each attempt
// works on its own copy.
EVP_PKEY* decode_pkcs8(const unsigned char* data, long len) {
  const unsigned char* p = data;
  if (EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, len)) return key;
  auto v1 = pkcs8_v2_as_v1(std::span<const std::uint8_t>(data, static_cast<std::size_t>(len)));
  if (!v1) return nullptr;
  // Drops the first attempt's errors so that a second failure reports its own. When no rewrite is
  // possible, the first errors stay queued for the caller's message.
  ERR_clear_error();
  const unsigned char* q = v1->data();
  return d2i_AutoPrivateKey(nullptr, &q, static_cast<long>(v1->size()));
}

}  // namespace

Result<std::shared_ptr<const ClientIdentity>, std::string> parse_client_identity(
    std::string_view pem) {
  // Errors left by earlier OpenSSL work on this thread would otherwise end up in this call's
  // messages.
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(openssl_error_text());
  auto identity = std::make_shared<ClientIdentity>();
  bool saw_block = false;
  while (true) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &len) != 1) {
      // The code is saved before the queue is cleared. Reaching the end of the text also shows up
      // as "no start line", so after at least one block it is the normal way out of the loop;
      // other codes mean a damaged block.
      const unsigned long code = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        if (!saw_block) return fail(std::string("no PEM blocks found"));
        break;  // no further block
      }
      return fail(std::string("invalid PEM block"));
    }
    saw_block = true;
    std::unique_ptr<char, OpensslFree> name(raw_name);
    std::unique_ptr<char, OpensslFree> header(raw_header);
    std::unique_ptr<unsigned char, OpensslFree> data(raw_data);
    const std::string_view label(name.get());
    const unsigned char* p = data.get();
    if (label == "CERTIFICATE") {
      std::unique_ptr<X509, ClientIdentity::X509Free> cert(d2i_X509(nullptr, &p, len));
      if (!cert) return fail("invalid certificate: " + openssl_error_text());
      identity->chain.push_back(std::move(cert));
    } else if (label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY") {
      EVP_PKEY* key = nullptr;
      if (label == "PRIVATE KEY")
        key = decode_pkcs8(data.get(), len);
      else if (label == "RSA PRIVATE KEY")
        key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
      else
        key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
      // Wiped before the null check, so the key bytes are overwritten even when decoding failed.
      OPENSSL_cleanse(data.get(), static_cast<std::size_t>(len));
      if (key == nullptr) return fail("invalid private key: " + openssl_error_text());
      // If the text holds several keys, the last one replaces those before it.
      identity->key.reset(key);
    } else {
      if (len > 0) OPENSSL_cleanse(data.get(), static_cast<std::size_t>(len));
      return fail("unexpected PEM block `" + std::string(label) + "`");
    }
  }
  if (identity->chain.empty()) return fail(std::string("no certificate found in PEM text"));
  if (!identity->key) return fail(std::string("no private key found in PEM text"));
  // Found here rather than at the first TLS set-up: such a pair is no identity.
  if (X509_check_private_key(identity->chain.front().get(), identity->key.get()) != 1) {
    ERR_clear_error();
    return fail(std::string("the private key does not match the certificate"));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (X509_digest(identity->chain.front().get(), EVP_sha256(), md, &md_len) != 1) {
    return fail("invalid certificate: " + openssl_error_text());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two lowercase digits, high half first: 0xAF gives `af`. SHA-256's 32 bytes
  // make 64 characters.
  for (unsigned int i = 0; i < md_len; ++i) {
    identity->fingerprint += kHex[md[i] >> 4];
    identity->fingerprint += kHex[md[i] & 0x0F];
  }
  return std::shared_ptr<const ClientIdentity>(std::move(identity));
}

}  // namespace quorin::backend
