// The release's catalogue: keep nothing else in this file, since a test build links its own in
// its place (see catalogue_release.hpp).

#include "engine/catalogue_release.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/profile.hpp"

namespace mirelo::engine {

namespace {

// =============================================================================================
// PUBLISHED RELEASE ASSETS
//
// The expected SHA-256 and size of every downloaded file are the values of the assets as their
// projects publish them: the three model files from the sherpa-onnx release, the two uv 0.13.7
// archives from uv's release asset listing. A future asset whose digest is not known yet
// carries unpublished_sha256 (64 zeros) instead, and its download then fails before any
// request, naming the file. Nothing else in the program holds these values.
// =============================================================================================

// The sherpa-onnx project's release "asr-models".
constexpr std::string_view models_release = "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/";

constexpr std::string_view silero_vad_asset = "silero_vad.onnx";
constexpr std::uint64_t silero_vad_size = 643854;
constexpr std::string_view silero_vad_sha256 = "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6";

constexpr std::string_view sensevoice_asset = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17.tar.bz2";
constexpr std::uint64_t sensevoice_size = 163002883;
constexpr std::string_view sensevoice_sha256 = "7d1efa2138a65b0b488df37f8b89e3d91a60676e416f515b952358d83dfd347e";

constexpr std::string_view firered_asset = "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26.tar.bz2";
constexpr std::uint64_t firered_size = 838589068;
constexpr std::string_view firered_sha256 = "43015b3f1643a5688b4821e8ed323473d38b798c4ec291471fe00df1bcfc4f1c";

// uv 0.13.7. The Windows build is kept beside the Linux one so that both stay visible as data;
// the platform profile decides which one this program downloads.
constexpr std::string_view uv_release = "https://github.com/astral-sh/uv/releases/download/0.13.7/";

struct UvAsset {
    std::string_view name;
    std::uint64_t size;
    std::string_view sha256;
    std::string_view save_as;
};

constexpr std::array<UvAsset, 2> uv_assets{{
    {"uv-x86_64-pc-windows-msvc.zip", 15236317, "0cdc5b38fe5a8168ed6a25814f5ba43c21d313dd3187314fccb37b7cec46e021",
     "uv.zip"},
    {"uv-x86_64-unknown-linux-gnu.tar.gz", 16671812,
     "c5221ff41b7892bfc223543883600125f6a47fe845093e0f5bdff4f359196d83", "uv.tar.gz"},
}};

// =============================================================================================

constexpr const UvAsset* uv_asset_for(std::string_view name) {
    for (const UvAsset& asset : uv_assets) {
        if (asset.name == name) {
            return &asset;
        }
    }
    return nullptr;
}
static_assert(uv_asset_for(platform::profile::current.uv_archive) != nullptr,
              "the platform's uv archive has no published asset above");

RemoteFile model_file(std::string_view asset, std::uint64_t size, std::string_view sha256,
                      std::optional<std::string> save_as) {
    return RemoteFile{
        .url = std::string(models_release).append(asset),
        .sha256 = std::string(sha256),
        .size = size,
        .save_as = std::move(save_as),
    };
}

// Both tiers start with the same voice-activity model, so a second tier reuses the first's.
RemoteFile silero_vad() {
    return model_file(silero_vad_asset, silero_vad_size, silero_vad_sha256, std::string(silero_vad_asset));
}

}  // namespace

std::vector<EngineChoice> built_in_choices() {
    std::vector<EngineChoice> choices;
    choices.push_back(EngineChoice{
        .id = "sensevoice",
        .title = "快 · SenseVoice",
        .detail = "任何电脑都能跑（只用 CPU），不分说话人。办公电脑实测：7 分半的录音约 10 秒转完。"
                  "和手机本机转写是同一个模型。",
        .accuracy = "实测每 100 个字约 41 个和火山转的不一样",
        .download = "下载约 280MB，占磁盘约 520MB",
        .backend = "sherpa-sensevoice",
        .files = {silero_vad(), model_file(sensevoice_asset, sensevoice_size, sensevoice_sha256, std::nullopt)},
    });
    choices.push_back(EngineChoice{
        .id = "firered",
        .title = "准 · FireRedASR2",
        .detail = "任何电脑都能跑（只用 CPU），不分说话人，比「快」慢 10 倍左右。办公电脑实测：7 分半的录音约 "
                  "1 分 46 秒转完。",
        .accuracy = "实测每 100 个字约 34 个和火山转的不一样",
        .download = "下载约 950MB，占磁盘约 1.5GB",
        .backend = "sherpa-firered",
        .files = {silero_vad(), model_file(firered_asset, firered_size, firered_sha256, std::nullopt)},
    });
    return choices;
}

RemoteFile built_in_uv_archive() {
    const UvAsset& asset = *uv_asset_for(platform::profile::current.uv_archive);
    return RemoteFile{
        .url = std::string(uv_release).append(asset.name),
        .sha256 = std::string(asset.sha256),
        .size = asset.size,
        .save_as = std::string(asset.save_as),
    };
}

}  // namespace mirelo::engine
