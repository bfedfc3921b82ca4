// Ops of the encrypted-file format and the sealed store files. Keys travel as 64 hex characters
// (`key_hex`); they never appear in a reply or an error.
#include <fstream>
#include <iterator>

#include "crypto/filecrypt.hpp"
#include "crypto/hex.hpp"
#include "crypto/sealed.hpp"
#include "host.hpp"
#include "store/staging.hpp"

namespace {
using namespace tuckvault::host;
using namespace tuckvault::crypto;
namespace fs = std::filesystem;
using nlohmann::json;

Key32 arg_key(const json& args, std::string_view name = "key_hex") {
  auto key = Key32::from_hex(arg_string(args, name));
  if (!key) throw BadArgs{"argument `" + std::string(name) + "`: " + key.error().text()};
  return std::move(*key);
}

std::vector<std::uint8_t> arg_hex(const json& args, std::string_view name) {
  const std::string text = arg_string(args, name);
  auto bytes = decode_hex_exact(text, text.size() / 2);
  if (!bytes) throw BadArgs{"argument `" + std::string(name) + "`: " + bytes.error().text()};
  return std::move(*bytes);
}

// The key id written into new headers: the key's own unless the test names another.
KeyId arg_key_id(const json& args, const Key32& key) {
  if (!has_arg(args, "key_id_hex")) return derive_key_id(key);
  KeyId id;
  if (auto ok = decode_hex_into(arg_string(args, "key_id_hex"), id); !ok)
    throw BadArgs{"argument `key_id_hex`: " + ok.error().text()};
  return id;
}

std::size_t arg_block_size(const json& args) {
  return has_arg(args, "block_size") ? args.at("block_size").get<std::size_t>() : BLOCK_SIZE;
}

json count_reply(std::uint64_t n) { return json{{"bytes", n}}; }

// Decrypts into a staged copy beside `dst`, the way restore does: the copy is put in place only
// when the whole container checked out, and dropped otherwise, so a failure leaves no output.
template <class Run>
Reply decrypt_to_path(const json& args, Run run) {
  const Key32 key = arg_key(args);
  auto source = FileReader::open(arg_string(args, "src"));
  if (!source) return std::unexpected(crypt_error_from_io(source.error()).text());
  auto staged = tuckvault::store::create_staged_copy(arg_string(args, "dst"));
  if (!staged) return std::unexpected(staged.error().text());
  auto out = FileWriter::create(staged->temp());
  if (!out) return std::unexpected(crypt_error_from_io(out.error()).text());
  auto n = run(std::move(*source), std::move(*out), key);
  if (!n) return std::unexpected(n.error().text());
  if (auto ok = std::move(*staged).commit(false); !ok) return std::unexpected(ok.error().text());
  return json_text(count_reply(*n));
}

TUCKVAULT_HOST_OP("derive_key_id", [](const json& args) -> Reply {
  return json_text({{"keyId", encode_hex(derive_key_id(arg_key(args)))}});
});

TUCKVAULT_HOST_OP("read_encrypted_header", [](const json& args) -> Reply {
  auto id = read_encrypted_header(arg_string(args, "path"));
  if (!id) return std::unexpected(id.error().text());
  return json_text({{"keyId", encode_hex(*id)}});
});

TUCKVAULT_HOST_OP("encrypt_file", [](const json& args) -> Reply {
  const Key32 key = arg_key(args);
  auto n = encrypt_file(arg_string(args, "src"), arg_string(args, "dst"), key,
                        arg_key_id(args, key), arg_string(args, "binding"));
  if (!n) return std::unexpected(n.error().text());
  return json_text(count_reply(*n));
});

TUCKVAULT_HOST_OP("encrypt_compressed_file", [](const json& args) -> Reply {
  const Key32 key = arg_key(args);
  const int level = args.value("level", 5);
  auto in = FileReader::open(arg_string(args, "src"));
  if (!in) return std::unexpected(crypt_error_from_io(in.error()).text());
  auto out = FileWriter::create(arg_string(args, "dst"));
  if (!out) return std::unexpected(crypt_error_from_io(out.error()).text());
  auto n = encrypt_compressed_file(
      ZstdCompressReader(std::make_unique<FileReader>(std::move(*in)), level), std::move(*out), key,
      arg_key_id(args, key), arg_string(args, "binding"));
  if (!n) return std::unexpected(n.error().text());
  return json_text(count_reply(*n));
});

TUCKVAULT_HOST_OP("decrypt_file", [](const json& args) -> Reply {
  return decrypt_to_path(args, [&](FileReader in, FileWriter out, const Key32& key) {
    return decrypt_file(arg_block_size(args), std::move(in), std::move(out), key,
                        arg_string(args, "binding"));
  });
});

TUCKVAULT_HOST_OP("decrypt_compressed_file", [](const json& args) -> Reply {
  return decrypt_to_path(args, [&](FileReader in, FileWriter out, const Key32& key) {
    return decrypt_compressed_file(
        arg_block_size(args), std::move(in),
        ZstdDecompressWriter(std::make_unique<FileWriter>(std::move(out))), key,
        arg_string(args, "binding"));
  });
});

// {"bytes": plaintext (or compressed) bytes read, "hash": BLAKE3 of the content, 64 hex}
template <class Run>
Reply hash_reply(const json& args, Run run) {
  const Key32 key = arg_key(args);
  auto in = FileReader::open(arg_string(args, "src"));
  if (!in) return std::unexpected(crypt_error_from_io(in.error()).text());
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  auto n = run(std::move(*in), hasher, key);
  if (!n) return std::unexpected(n.error().text());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  return json_text({{"bytes", *n}, {"hash", encode_hex(digest)}});
}

TUCKVAULT_HOST_OP("hash_encrypted_file", [](const json& args) -> Reply {
  return hash_reply(args, [&](FileReader in, blake3_hasher& h, const Key32& key) {
    return hash_encrypted_file(arg_block_size(args), std::move(in), h, key,
                               arg_string(args, "binding"));
  });
});

TUCKVAULT_HOST_OP("hash_encrypted_compressed_file", [](const json& args) -> Reply {
  return hash_reply(args, [&](FileReader in, blake3_hasher& h, const Key32& key) {
    return hash_encrypted_compressed_file(arg_block_size(args), std::move(in),
                                          ZstdDecompressWriter(std::make_unique<Blake3Writer>(h)),
                                          key, arg_string(args, "binding"));
  });
});

TUCKVAULT_HOST_OP("seal_bytes", [](const json& args) -> Reply {
  auto sealed =
      seal_bytes(arg_hex(args, "plaintext_hex"), arg_string(args, "binding"), arg_key(args));
  if (!sealed) return std::unexpected(sealed.error());
  return json_text({{"sealedHex", encode_hex(*sealed)}});
});

TUCKVAULT_HOST_OP("open_sealed", [](const json& args) -> Reply {
  auto plain = open_sealed(arg_hex(args, "sealed_hex"), arg_string(args, "binding"), arg_key(args));
  if (!plain) return std::unexpected(plain.error());
  return json_text({{"plaintextHex", encode_hex(*plain)}});
});

// Reads `path` whole, as the store's record readers do, then applies the sealed-file rule; with
// no `key_hex` the caller holds no key.
TUCKVAULT_HOST_OP("open_store_content", [](const json& args) -> Reply {
  const fs::path path = arg_string(args, "path");
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected("Could not read " + path.string());
  std::vector<std::uint8_t> content(std::istreambuf_iterator<char>(f), {});
  std::optional<Key32> key;
  if (has_arg(args, "key_hex")) key = arg_key(args);
  auto plain = open_store_content(path, std::move(content), arg_string(args, "binding"),
                                  key ? &*key : nullptr);
  if (!plain) return std::unexpected(plain.error());
  return json_text({{"contentHex", encode_hex(*plain)}});
});

}  // namespace
