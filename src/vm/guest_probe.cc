// The discovery probe: libcurl for the HTTPS GET, libxml2 for the answer.
#include "src/vm/discovery.h"


#include <arpa/inet.h>
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace vm {

namespace {

// Asks a guest for /serverinfo over HTTPS and reports whether the answer is a well-formed document
// with the expected fields. The probe's input is checked first, then one libcurl transfer runs on
// the calling thread. During it, verify_leaf records the certificate's digest and collect gathers
// the body, both into one transfer_t on the probe's stack. Only a 200 answer with a recorded
// digest goes on to the XML check. Failures and exceptions alike come out as false.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  return ready;
}

// The text of an element that may hold only text, CDATA and comments; none
// when it holds anything else or has attributes.
std::optional<std::string> plain_text(xmlNode *element) {
  // libxml2 keeps namespace declarations apart from attributes, so both lists must be empty.
  if (element->properties || element->nsDef) {
    return std::nullopt;
  }
  std::string text;
  // Pieces are joined across comments, so "1<!-- x -->2" gives "12"; a child element makes the
  // whole text invalid.
  for (auto *child = element->children; child; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (child->content) {
        text += reinterpret_cast<const char *>(child->content);
      }
    } else if (child->type != XML_COMMENT_NODE) {
      return std::nullopt;
    }
  }
  return text;
}

bool element_named(const xmlNode *node, const char *name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

struct doc_free_t {
  void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

// True when root has exactly one direct child of that name and its text is not blank and at most
// limit bytes long. A second one is refused, so there is no question which value counts.
bool text_fits(xmlNode *root, const char *name, std::size_t limit) {
  xmlNode *found = nullptr;
  for (auto *child = root->children; child; child = child->next) {
    if (element_named(child, name)) {
      if (found) {
        return false;
      }
      found = child;
    }
  }
  if (!found) {
    return false;
  }
  const auto text = plain_text(found);
  return text && text->size() <= limit && text->find_first_not_of(" \t\r\n") != std::string::npos;
}

// Writes two lowercase digits per byte, high half first: 0xa5 gives "a5". Pins are compared as
// text, so the case matters.
std::string hex(const unsigned char *bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Gives the SHA-256 of the certificate as 64 hex digits, or an empty string on failure, which the
// probe treats as no certificate seen.
std::string cert_pin_of(X509 *cert) {
  unsigned char digest[32];
  unsigned int size = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), digest, &size) != 1 || size != sizeof digest) {
    return {};
  }
  return hex(digest, size);
}

// Shared by the callbacks of one transfer. An empty expected_pin accepts any leaf; an empty
// seen_pin means that no digest was taken.
struct transfer_t {
  std::string body;
  std::string expected_pin;
  std::string seen_pin;
};

// libcurl runs the handshake, and so the verify callback, on the thread that
// called curl_easy_perform: the probe's transfer is found there.
thread_local transfer_t *current_transfer = nullptr;

// Every guest certificate is self-signed and no name fits it, so the chain
// is not judged; the pin, when there is one, is what ties the answer to the
// guest. The leaf's digest is taken either way.
int verify_leaf(int, X509_STORE_CTX *store) {
  // Depth 0 is the leaf; certificates above it are let through without a look.
  if (X509_STORE_CTX_get_error_depth(store) != 0) {
    return 1;
  }
  auto *transfer = current_transfer;
  // Without a transfer there is nowhere to record the digest, so the handshake is refused.
  if (!transfer) {
    return 0;
  }
  transfer->seen_pin = cert_pin_of(X509_STORE_CTX_get_current_cert(store));
  return transfer->expected_pin.empty() || transfer->seen_pin == transfer->expected_pin ? 1 : 0;
}

// libcurl calls this after applying its own TLS settings. SSL_VERIFY_PEER is needed for a
// rejection by verify_leaf to end the handshake, although the probe turns libcurl's own check off.
CURLcode prepare_tls(CURL *, void *ssl_ctx, void *) {
  SSL_CTX_set_verify(static_cast<SSL_CTX *>(ssl_ctx), SSL_VERIFY_PEER, verify_leaf);
  return CURLE_OK;
}

size_t collect(char *data, size_t size, size_t count, void *user) {
  auto *transfer = static_cast<transfer_t *>(user);
  const auto n = size * count;
  // Tested before appending, so the body never grows past the limit. Taking fewer bytes than
  // offered makes curl_easy_perform return an error.
  if (transfer->body.size() + n > serverinfo_body_limit) {
    return 0;  // ends the transfer
  }
  transfer->body.append(data, n);
  return n;
}

struct easy_free_t {
  void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};

} // namespace

bool serverinfo_valid(std::string_view body) {
  // Discovery tasks read answers on several threads: the parser's globals
  // are set up once, before any of them parses.
  static const bool parser_ready = (xmlInitParser(), true);
  (void)parser_ready;
  // These are searched for in the raw bytes, so a body that declares a document type or entities
  // never reaches the parser.
  if (body.find('\0') != std::string_view::npos || body.find("<!DOCTYPE") != std::string_view::npos ||
      body.find("<!ENTITY") != std::string_view::npos || body.size() > serverinfo_body_limit) {
    return false;
  }
  std::unique_ptr<xmlDoc, doc_free_t> doc(
    xmlReadMemory(body.data(), static_cast<int>(body.size()), "serverinfo.xml", nullptr,
                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    return false;
  }
  xmlNode *root = nullptr;
  // Comments and processing instructions may stand beside the root element, so the list is walked
  // and only elements count.
  for (auto *node = doc->children; node; node = node->next) {
    if (node->type == XML_ELEMENT_NODE) {
      if (root) {
        return false;
      }
      root = node;
    }
  }
  if (!root || !element_named(root, "root")) {
    return false;
  }
  // Matching goes by local name, so a prefixed status_code counts too, and two of them fail the
  // test for exactly one.
  int status_codes = 0;
  bool status_ok = false;
  for (auto *attribute = root->properties; attribute; attribute = attribute->next) {
    if (xmlStrcmp(attribute->name, reinterpret_cast<const xmlChar *>("status_code")) == 0) {
      ++status_codes;
      const auto *child = attribute->children;
      // The value must be a single text node of exactly "200"; " 200" is refused.
      status_ok = child && child->type == XML_TEXT_NODE && !child->next && child->content &&
                  xmlStrcmp(child->content, reinterpret_cast<const xmlChar *>("200")) == 0;
    }
  }
  return status_codes == 1 && status_ok && text_fits(root, "uniqueid", 256) && text_fits(root, "appversion", 64);
}

// Accepts just the form hex() produces; uppercase digits are refused because they could never
// equal a digest made here.
bool cert_sha256_valid(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool probe_guest_serverinfo(const probe_t &probe, std::string *seen_cert) {
  try {
    in_addr parsed{};
    if (probe.address.empty() || probe.address.size() > 15 || probe.address.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET, probe.address.c_str(), &parsed) != 1 || probe.port == 0 || probe.port > 65535 ||
        probe.timeout_ms < 1 || !curl_ready()) {
      return false;
    }
    std::unique_ptr<CURL, easy_free_t> curl(curl_easy_init());
    if (!curl) {
      return false;
    }
    transfer_t transfer;
    transfer.expected_pin = probe.cert_sha256;
    const auto url = "https://" + probe.address + ":" + std::to_string(probe.port) + "/serverinfo";
    auto *h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    // An empty proxy string also overrides proxy settings from the environment, so the connection
    // goes to the guest itself.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NETRC, 0L);
    // A redirect is not followed, so its status fails the test for 200.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Connecting gets 800 ms at most and never more than the whole probe: 3000 gives 800, 300
    // gives 300.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(probe.timeout_ms, 800)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(probe.timeout_ms));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    // A resumed TLS session would skip the certificate, and with it verify_leaf, leaving seen_pin
    // empty.
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, prepare_tls);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    current_transfer = &transfer;
    // Clears the pointer on every way out, exceptions included, before transfer itself is
    // destroyed.
    struct reset_t {
      ~reset_t() { current_transfer = nullptr; }
    } reset;
    const auto result = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // Handed out even when the transfer failed, so after a pin mismatch the caller can learn which
    // certificate was shown. The early returns above leave it untouched.
    if (seen_cert) {
      *seen_cert = transfer.seen_pin;
    }
    return result == CURLE_OK && code == 200 && !transfer.seen_pin.empty() && serverinfo_valid(transfer.body);
  } catch (...) {
    return false;
  }
}

} // namespace vm
