// What unlocking a backup costs. A passphrase slot costs one Argon2id run with the parameters
// of new slots (64 MiB, 3 passes, 4 lanes), and a wrong passphrase costs the same, no more: it
// is refused by the commitment before any decryption. Recovery and machine slots cost HKDF only.
#include <benchmark/benchmark.h>

#include "crypto/mnemonic.hpp"
#include "crypto/slots.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {

using namespace tuckvault::crypto;

const std::string kPassphrase = "correct horse battery staple";

void BM_OpenPassphraseSlot(benchmark::State& state) {
  auto made = new_key_file(SlotKind::passphrase(), UnlockSecret::passphrase(kPassphrase));
  const std::string offered = state.range(0) ? kPassphrase : kPassphrase + "?";
  for (auto _ : state) {
    auto key = open_slot(made->key_file.slots[0], UnlockSecret::passphrase(offered),
                         made->key_file.key_id);
    benchmark::DoNotOptimize(key);
  }
  state.SetLabel(state.range(0) ? "right passphrase" : "wrong passphrase");
}
BENCHMARK(BM_OpenPassphraseSlot)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenRecoverySlot(benchmark::State& state) {
  const Key32 secret = Key32::random();
  auto made = new_key_file(SlotKind::recovery(), UnlockSecret::secret(secret));
  const auto words = recovery_words_from_secret(secret);
  for (auto _ : state) {
    auto typed = recovery_secret_from_words(words.view());
    auto key =
        open_slot(made->key_file.slots[0], UnlockSecret::secret(*typed), made->key_file.key_id);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_OpenRecoverySlot)->Unit(benchmark::kMicrosecond);

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
