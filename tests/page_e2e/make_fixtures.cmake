# Makes the files the page's end-to-end test serves as its engine catalogue, and the catalogue
# translation unit of the test build that points at them (in place of catalogue_release.cpp):
#   cmake -DSOURCE=tests/page_e2e -DFILES=dir -DOUT=catalogue_release_test.cpp -P make_fixtures.cmake
# The test serves the files on a port of the system's choosing and hands the test build their
# address in MIRELO_PAGE_FILES_URL, so that no fixed port can be taken by another test.
# The model's big file is AES-CTR output over zeros with a fixed key: incompressible, so the
# download has real bytes to count, and the same on every build.
set(work "${FILES}.work")
file(REMOVE_RECURSE "${work}" "${FILES}")
file(MAKE_DIRECTORY "${work}/uv-x86_64-unknown-linux-gnu" "${work}/sherpa-onnx-test-model" "${FILES}")

file(COPY "${SOURCE}/uv_stand_in.sh" DESTINATION "${work}")
file(RENAME "${work}/uv_stand_in.sh" "${work}/uv-x86_64-unknown-linux-gnu/uv")
file(CHMOD "${work}/uv-x86_64-unknown-linux-gnu/uv" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${FILES}/uv-x86_64-unknown-linux-gnu.tar.gz"
    uv-x86_64-unknown-linux-gnu
  WORKING_DIRECTORY "${work}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "packing the uv stand-in failed")
endif()

file(WRITE "${FILES}/silero_vad.onnx" "a voice-activity model stand-in\n")

set(model "${work}/sherpa-onnx-test-model")
file(WRITE "${model}/tokens.txt" "<blk> 0\n你 1\n好 2\n")
file(WRITE "${model}/README.md" "A stand-in model for the page's end-to-end test.\n")
execute_process(
  COMMAND head -c 6291456 /dev/zero
  COMMAND openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000
  OUTPUT_FILE "${model}/model.int8.onnx"
  RESULTS_VARIABLE results)
if(NOT results STREQUAL "0;0")
  message(FATAL_ERROR "making the model's bytes failed: ${results}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cjf "${FILES}/sherpa-onnx-test-model.tar.bz2" sherpa-onnx-test-model
  WORKING_DIRECTORY "${work}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "packing the model failed")
endif()
file(REMOVE_RECURSE "${work}")

foreach(name uv-x86_64-unknown-linux-gnu.tar.gz silero_vad.onnx sherpa-onnx-test-model.tar.bz2)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(SHA256 "${FILES}/${name}" ${id}_sha256)
  file(SIZE "${FILES}/${name}" ${id}_size)
endforeach()

file(WRITE "${OUT}.tmp" "// Made by tests/page_e2e/make_fixtures.cmake for the page's end-to-end test build, in place of
// src/engine/catalogue_release.cpp: the same two tiers' ids, files served by the test itself at
// the address it gives in MIRELO_PAGE_FILES_URL.
#include \"engine/catalogue_release.hpp\"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirelo::engine {

namespace {

// Without the variable the URLs name a closed port, and the downloads fail saying so.
std::string files_url() {
    const char* url = std::getenv(\"MIRELO_PAGE_FILES_URL\");
    return url != nullptr ? url : \"http://127.0.0.1:9/\";
}

RemoteFile served(const char* name, const char* sha256, std::uint64_t size, std::optional<std::string> save_as) {
    return RemoteFile{.url = files_url() + name, .sha256 = sha256, .size = size, .save_as = std::move(save_as)};
}

std::vector<RemoteFile> tier_files() {
    return {served(\"silero_vad.onnx\", \"${silero_vad_onnx_sha256}\", ${silero_vad_onnx_size}, std::string(\"silero_vad.onnx\")),
            served(\"sherpa-onnx-test-model.tar.bz2\", \"${sherpa_onnx_test_model_tar_bz2_sha256}\",
                   ${sherpa_onnx_test_model_tar_bz2_size}, std::nullopt)};
}

}  // namespace

std::vector<EngineChoice> built_in_choices() {
    return {
        EngineChoice{.id = \"sensevoice\", .title = \"测试档甲 · 小模型\", .detail = \"端到端测试用的第一档。\",
                     .accuracy = \"不转写\", .download = \"下载约 6MB\", .backend = \"sherpa-sensevoice\", .files = tier_files()},
        EngineChoice{.id = \"firered\", .title = \"测试档乙 · 小模型\", .detail = \"端到端测试用的第二档。\",
                     .accuracy = \"也不转写\", .download = \"下载约 6MB\", .backend = \"sherpa-firered\", .files = tier_files()},
    };
}

RemoteFile built_in_uv_archive() {
    return served(\"uv-x86_64-unknown-linux-gnu.tar.gz\", \"${uv_x86_64_unknown_linux_gnu_tar_gz_sha256}\",
                  ${uv_x86_64_unknown_linux_gnu_tar_gz_size}, std::string(\"uv.tar.gz\"));
}

}  // namespace mirelo::engine
")
file(RENAME "${OUT}.tmp" "${OUT}")
