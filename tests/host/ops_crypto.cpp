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
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
using namespace tuckvault::crypto;
namespace fs = std::filesystem;
namespace tjson = tuckvault::json;
using nlohmann::json;

// Both encrypt ops and decrypt_to_path answer through this, so a caller finds `bytes` under one
// name in all four replies. The number is whatever count the crypto call returned.
json count_reply(std::uint64_t n) { return json{{"bytes", n}}; }

// The key id written into new headers: the key's own unless the test names another.
KeyId key_id_for(const std::optional<KeyId>& named, const Key32& key) {
  // Deriving is skipped when an id is named, so a test can write a header whose id does not belong
  // to the key that encrypts the content.
  return named ? *named : derive_key_id(key);
}

struct KeyArgs {
  Key32 key;
  static constexpr auto fields =
      std::tuple{tjson::field<HexKey>("key_hex", &KeyArgs::key).required()};
};

// The reply carries only the derived id in hex. There is no failure branch, because a key that
// reached the body has already been parsed into a Key32.
TUCKVAULT_HOST_OP("derive_key_id", [](const KeyArgs& a) -> Reply {
  return json_text({{"keyId", encode_hex(derive_key_id(a.key))}});
});

struct PathArgs {
  std::string path;
  static constexpr auto fields = std::tuple{tjson::field("path", &PathArgs::path).required()};
};

TUCKVAULT_HOST_OP("read_encrypted_header", [](const PathArgs& a) -> Reply {
  // The arguments hold a path and no key, so the id is what a caller can learn about a file before
  // it has any key for it.
  auto id = read_encrypted_header(a.path);
  if (!id) return std::unexpected(id.error().text());
  return json_text({{"keyId", encode_hex(*id)}});
});

// `level` is only read by the compressed form.
struct EncryptArgs {
  std::string src;
  std::string dst;
  Key32 key;
  std::string binding;
  int level = 5;
  // Stays empty when the request names no id, and key_id_for then derives one from `key`.
  std::optional<KeyId> key_id;
  using A = EncryptArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("src", &A::src).required(),
      tjson::field("dst", &A::dst).required(),
      tjson::field<HexKey>("key_hex", &A::key).required(),
      tjson::field("binding", &A::binding).required(),
      tjson::field("level", &A::level),
      tjson::field<OrNull<HexKeyId>>("key_id_hex", &A::key_id),
  };
};

TUCKVAULT_HOST_OP("encrypt_file", [](const EncryptArgs& a) -> Reply {
  // This form hands over the two paths and leaves the opening of both files to the callee, while
  // the compressed form below opens them itself to put a zstd reader in between.
  auto n = encrypt_file(a.src, a.dst, a.key, key_id_for(a.key_id, a.key), a.binding);
  if (!n) return std::unexpected(n.error().text());
  return json_text(count_reply(*n));
});

TUCKVAULT_HOST_OP("encrypt_compressed_file", [](const EncryptArgs& a) -> Reply {
  // The source is opened before the destination is created, so a source that cannot be opened ends
  // the op with no output file made. I/O errors are turned into crypt errors first, so they read
  // like the failures of the encryption itself.
  auto in = FileReader::open(a.src);
  if (!in) return std::unexpected(crypt_error_from_io(in.error()).text());
  auto out = FileWriter::create(a.dst);
  if (!out) return std::unexpected(crypt_error_from_io(out.error()).text());
  // The zstd reader owns the file reader and hands on compressed bytes, so compression happens
  // before encryption; the other way round there would be next to nothing left to compress. `*in`
  // and `*out` are moved from here and must not be used afterwards.
  auto n = encrypt_compressed_file(
      ZstdCompressReader(std::make_unique<FileReader>(std::move(*in)), a.level), std::move(*out),
      a.key, key_id_for(a.key_id, a.key), a.binding);
  if (!n) return std::unexpected(n.error().text());
  return json_text(count_reply(*n));
});

struct DecryptArgs {
  std::string src;
  std::string dst;
  Key32 key;
  std::string binding;
  // A request without `block_size` gets BLOCK_SIZE; a value that is given goes to the decrypting
  // call unchanged.
  std::size_t block_size = BLOCK_SIZE;
  using A = DecryptArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("src", &A::src).required(),
      tjson::field("dst", &A::dst).required(),
      tjson::field<HexKey>("key_hex", &A::key).required(),
      tjson::field("binding", &A::binding).required(),
      tjson::field("block_size", &A::block_size),
  };
};

// Decrypts into a staged copy beside `dst`, the way restore does: the copy is put in place only
// when the whole container checked out, and dropped otherwise, so a failure leaves no output.
template <class Run>
Reply decrypt_to_path(const DecryptArgs& a, Run run) {
  // Opening the source first means that a source that cannot be opened returns before anything is
  // staged beside `dst`.
  auto source = FileReader::open(a.src);
  if (!source) return std::unexpected(crypt_error_from_io(source.error()).text());
  auto staged = tuckvault::store::create_staged_copy(a.dst);
  if (!staged) return std::unexpected(staged.error().text());
  // The writer is made on the staged copy's temporary path, so `dst` itself is not written while
  // decryption runs.
  auto out = FileWriter::create(staged->temp());
  if (!out) return std::unexpected(crypt_error_from_io(out.error()).text());
  // `run` takes the reader and the writer by value. Ownership of both leaves this function, so it
  // no longer holds the output file when the commit below puts it in place.
  auto n = run(std::move(*source), std::move(*out));
  if (!n) return std::unexpected(n.error().text());
  // Commit consumes the staged copy and is reached only after `run` succeeded; every earlier
  // return lets `staged` go out of scope uncommitted. A failed commit is reported as an error even
  // though the decryption worked.
  if (auto ok = std::move(*staged).commit(false); !ok) return std::unexpected(ok.error().text());
  return json_text(count_reply(*n));
}

TUCKVAULT_HOST_OP("decrypt_file", [](const DecryptArgs& a) -> Reply {
  return decrypt_to_path(a, [&](FileReader in, FileWriter out) {
    return decrypt_file(a.block_size, std::move(in), std::move(out), a.key, a.binding);
  });
});

TUCKVAULT_HOST_OP("decrypt_compressed_file", [](const DecryptArgs& a) -> Reply {
  // The encrypting chain in reverse: decrypted bytes go into the zstd writer, which unpacks them
  // into the file writer it owns.
  return decrypt_to_path(a, [&](FileReader in, FileWriter out) {
    return decrypt_compressed_file(
        a.block_size, std::move(in),
        ZstdDecompressWriter(std::make_unique<FileWriter>(std::move(out))), a.key, a.binding);
  });
});

struct HashArgs {
  std::string src;
  Key32 key;
  std::string binding;
  std::size_t block_size = BLOCK_SIZE;
  using A = HashArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("src", &A::src).required(),
      tjson::field<HexKey>("key_hex", &A::key).required(),
      tjson::field("binding", &A::binding).required(),
      tjson::field("block_size", &A::block_size),
  };
};

// {"bytes": plaintext (or compressed) bytes read, "hash": BLAKE3 of the content, 64 hex}
template <class Run>
Reply hash_reply(const HashArgs& a, Run run) {
  auto in = FileReader::open(a.src);
  if (!in) return std::unexpected(crypt_error_from_io(in.error()).text());
  // The hasher lives in this frame and `run` feeds it through a reference, so it has to be
  // initialised before the call and finalised after it.
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  auto n = run(std::move(*in), hasher);
  // A failed run returns before the digest is taken, so no hash of partly read content reaches the
  // caller.
  if (!n) return std::unexpected(n.error().text());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  return json_text({{"bytes", *n}, {"hash", encode_hex(digest)}});
}

TUCKVAULT_HOST_OP("hash_encrypted_file", [](const HashArgs& a) -> Reply {
  return hash_reply(a, [&](FileReader in, blake3_hasher& h) {
    return hash_encrypted_file(a.block_size, std::move(in), h, a.key, a.binding);
  });
});

TUCKVAULT_HOST_OP("hash_encrypted_compressed_file", [](const HashArgs& a) -> Reply {
  return hash_reply(a, [&](FileReader in, blake3_hasher& h) {
    // A Blake3Writer stands where decryption has its file writer, so the unpacked bytes go into
    // the hash and no output file is made. The digest is therefore that of the content before
    // compression and can be compared with the hash of the original file.
    return hash_encrypted_compressed_file(a.block_size, std::move(in),
                                          ZstdDecompressWriter(std::make_unique<Blake3Writer>(h)),
                                          a.key, a.binding);
  });
});

struct SealArgs {
  std::vector<std::uint8_t> plaintext;
  std::string binding;
  Key32 key;
  using A = SealArgs;
  static constexpr auto fields = std::tuple{
      tjson::field<HexBytes>("plaintext_hex", &A::plaintext).required(),
      tjson::field("binding", &A::binding).required(),
      tjson::field<HexKey>("key_hex", &A::key).required(),
  };
};

TUCKVAULT_HOST_OP("seal_bytes", [](const SealArgs& a) -> Reply {
  // Input and result both stay in memory and travel as hex, so a test can pass `sealedHex`
  // straight on as the `sealed_hex` of open_sealed, with the binding and key it used here.
  auto sealed = seal_bytes(a.plaintext, a.binding, a.key);
  if (!sealed) return std::unexpected(sealed.error());
  return json_text({{"sealedHex", encode_hex(*sealed)}});
});

struct OpenSealedArgs {
  std::vector<std::uint8_t> sealed;
  std::string binding;
  Key32 key;
  using A = OpenSealedArgs;
  static constexpr auto fields = std::tuple{
      tjson::field<HexBytes>("sealed_hex", &A::sealed).required(),
      tjson::field("binding", &A::binding).required(),
      tjson::field<HexKey>("key_hex", &A::key).required(),
  };
};

TUCKVAULT_HOST_OP("open_sealed", [](const OpenSealedArgs& a) -> Reply {
  auto plain = open_sealed(a.sealed, a.binding, a.key);
  if (!plain) return std::unexpected(plain.error());
  return json_text({{"plaintextHex", encode_hex(*plain)}});
});

// With no `key_hex` the caller holds no key.
struct StoreContentArgs {
  std::string path;
  std::string binding;
  std::optional<Key32> key;
  using A = StoreContentArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("path", &A::path).required(),
      tjson::field("binding", &A::binding).required(),
      tjson::field<OptionalHexKey>("key_hex", &A::key),
  };
};

// Reads `path` whole, as the store's record readers do, then applies the sealed-file rule.
TUCKVAULT_HOST_OP("open_store_content", [](const StoreContentArgs& a) -> Reply {
  const fs::path path = a.path;
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected("Could not read " + path.string());
  // The stream buffer iterator copies raw bytes; a formatted istream_iterator would drop
  // whitespace bytes. An empty file gives an empty vector, which still goes through the rule
  // below.
  std::vector<std::uint8_t> content(std::istreambuf_iterator<char>(f), {});
  // A missing key is not refused here. It is passed on through key_or_null, so open_store_content
  // itself decides what a caller without a key gets for this content.
  auto plain = open_store_content(path, std::move(content), a.binding, key_or_null(a.key));
  if (!plain) return std::unexpected(plain.error());
  return json_text({{"contentHex", encode_hex(*plain)}});
});

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
