// The functions of sherpa_onnx_c.h, forwarded to the sherpa-onnx C library, which is opened on the
// first call into it instead of at program start: it and the onnxruntime it brings cost every run
// several megabytes and start-up time, and most runs never transcribe. The library is opened and
// its functions looked up once for the whole process, and never closed.
//
// When it cannot be opened or lacks one of the functions, none of them is used: creating a
// recognizer or a diarizer logs why and gives nullptr (what the library gives for a model it
// refuses, which every caller handles), and the others, which then only ever see those null
// handles, do nothing or give nothing.
#include "app/speech/sherpa_onnx_c.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <utility>

#include "app/foundation/log.h"

#ifndef NUBIX_SHERPA_ONNX_LIBRARY
#error "NUBIX_SHERPA_ONNX_LIBRARY (the path of libsherpa-onnx-c-api.so) comes from app/speech/CMakeLists.txt"
#endif

#define NUBIX_SHERPA_FUNCTIONS(X)                              \
  X(SherpaOnnxCreateOfflineRecognizer)                         \
  X(SherpaOnnxDestroyOfflineRecognizer)                        \
  X(SherpaOnnxCreateOfflineStream)                             \
  X(SherpaOnnxDestroyOfflineStream)                            \
  X(SherpaOnnxAcceptWaveformOffline)                           \
  X(SherpaOnnxDecodeOfflineStream)                             \
  X(SherpaOnnxGetOfflineStreamResultAsJson)                    \
  X(SherpaOnnxDestroyOfflineStreamResultJson)                  \
  X(SherpaOnnxGetVersionStr)                                   \
  X(SherpaOnnxCreateOfflineSpeakerDiarization)                 \
  X(SherpaOnnxDestroyOfflineSpeakerDiarization)                \
  X(SherpaOnnxOfflineSpeakerDiarizationProcess)                \
  X(SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback)    \
  X(SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments)   \
  X(SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime)  \
  X(SherpaOnnxOfflineSpeakerDiarizationDestroySegment)         \
  X(SherpaOnnxOfflineSpeakerDiarizationDestroyResult)

namespace {

// The library's own functions, each under its name; all set, or none.
struct SherpaOnnxLibrary {
#define NUBIX_SHERPA_POINTER(name) decltype(&::name) name = nullptr;
  NUBIX_SHERPA_FUNCTIONS(NUBIX_SHERPA_POINTER)
#undef NUBIX_SHERPA_POINTER
  std::string error;  // why the library cannot be used; empty when it can
};

struct SherpaOnnxFile {
  std::mutex mutex;
  std::string path = NUBIX_SHERPA_ONNX_LIBRARY;
  bool opened = false;  // the first call has taken the path
};

SherpaOnnxFile& sherpa_onnx_file() {
  static auto* f = new SherpaOnnxFile();  // lives as long as the process, like the library
  return *f;
}

template <typename Function>
void sherpa_onnx_resolve(void* handle, const char* name, Function& slot, std::string& error) {
  if (!error.empty()) return;
  dlerror();
  slot = reinterpret_cast<Function>(dlsym(handle, name));
  if (slot) return;
  const char* why = dlerror();
  error = why ? why : std::string(name) + " is null";
}

SherpaOnnxLibrary open_sherpa_onnx() {
  std::string path;
  {
    auto& f = sherpa_onnx_file();
    std::lock_guard lock(f.mutex);
    f.opened = true;
    path = f.path;
  }
  SherpaOnnxLibrary lib;
  // Every reference bound now: a library that lacks something fails here, not in a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    lib.error = why ? why : path + ": cannot be opened";
    return lib;
  }
#define NUBIX_SHERPA_RESOLVE(name) sherpa_onnx_resolve(handle, #name, lib.name, lib.error);
  NUBIX_SHERPA_FUNCTIONS(NUBIX_SHERPA_RESOLVE)
#undef NUBIX_SHERPA_RESOLVE
  if (lib.error.empty()) return lib;
  dlclose(handle);
  SherpaOnnxLibrary none;
  none.error = std::move(lib.error);
  return none;
}

const SherpaOnnxLibrary& sherpa_onnx() {
  static const auto* lib = new SherpaOnnxLibrary(open_sherpa_onnx());
  return *lib;
}

// For creating a recognizer or a diarizer: whether the library can be used, with the reason in the log when not.
bool sherpa_onnx_usable() {
  const SherpaOnnxLibrary& lib = sherpa_onnx();
  if (lib.error.empty()) return true;
  app_log("sherpa-onnx could not be loaded: " + lib.error);
  return false;
}

}  // namespace

bool set_sherpa_onnx_library_for_tests(std::string path) {
  auto& f = sherpa_onnx_file();
  std::lock_guard lock(f.mutex);
  if (f.opened) return false;
  f.path = std::move(path);
  return true;
}

extern "C" {

const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config) {
  return sherpa_onnx_usable() ? sherpa_onnx().SherpaOnnxCreateOfflineRecognizer(config) : nullptr;
}

void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer) {
  if (const auto f = sherpa_onnx().SherpaOnnxDestroyOfflineRecognizer) f(recognizer);
}

const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer) {
  const auto f = sherpa_onnx().SherpaOnnxCreateOfflineStream;
  return f ? f(recognizer) : nullptr;
}

void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream) {
  if (const auto f = sherpa_onnx().SherpaOnnxDestroyOfflineStream) f(stream);
}

void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate, const float* samples,
                                     int32_t n) {
  if (const auto f = sherpa_onnx().SherpaOnnxAcceptWaveformOffline) f(stream, sample_rate, samples, n);
}

void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer, const SherpaOnnxOfflineStream* stream) {
  if (const auto f = sherpa_onnx().SherpaOnnxDecodeOfflineStream) f(recognizer, stream);
}

const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream) {
  const auto f = sherpa_onnx().SherpaOnnxGetOfflineStreamResultAsJson;
  return f ? f(stream) : nullptr;
}

void SherpaOnnxDestroyOfflineStreamResultJson(const char* json) {
  if (const auto f = sherpa_onnx().SherpaOnnxDestroyOfflineStreamResultJson) f(json);
}

const char* SherpaOnnxGetVersionStr() {
  const auto f = sherpa_onnx().SherpaOnnxGetVersionStr;
  return f ? f() : "";
}

const SherpaOnnxOfflineSpeakerDiarization* SherpaOnnxCreateOfflineSpeakerDiarization(
    const SherpaOnnxOfflineSpeakerDiarizationConfig* config) {
  return sherpa_onnx_usable() ? sherpa_onnx().SherpaOnnxCreateOfflineSpeakerDiarization(config) : nullptr;
}

void SherpaOnnxDestroyOfflineSpeakerDiarization(const SherpaOnnxOfflineSpeakerDiarization* diarizer) {
  if (const auto f = sherpa_onnx().SherpaOnnxDestroyOfflineSpeakerDiarization) f(diarizer);
}

const SherpaOnnxOfflineSpeakerDiarizationResult* SherpaOnnxOfflineSpeakerDiarizationProcess(
    const SherpaOnnxOfflineSpeakerDiarization* diarizer, const float* samples, int32_t n) {
  const auto f = sherpa_onnx().SherpaOnnxOfflineSpeakerDiarizationProcess;
  return f ? f(diarizer, samples, n) : nullptr;
}

const SherpaOnnxOfflineSpeakerDiarizationResult* SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(
    const SherpaOnnxOfflineSpeakerDiarization* diarizer, const float* samples, int32_t n,
    SherpaOnnxOfflineSpeakerDiarizationProgressCallback callback, void* arg) {
  const auto f = sherpa_onnx().SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback;
  return f ? f(diarizer, samples, n, callback, arg) : nullptr;
}

int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(const SherpaOnnxOfflineSpeakerDiarizationResult* result) {
  const auto f = sherpa_onnx().SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments;
  return f ? f(result) : 0;
}

const SherpaOnnxOfflineSpeakerDiarizationSegment* SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(
    const SherpaOnnxOfflineSpeakerDiarizationResult* result) {
  const auto f = sherpa_onnx().SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime;
  return f ? f(result) : nullptr;
}

void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(const SherpaOnnxOfflineSpeakerDiarizationSegment* segments) {
  if (const auto f = sherpa_onnx().SherpaOnnxOfflineSpeakerDiarizationDestroySegment) f(segments);
}

void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(const SherpaOnnxOfflineSpeakerDiarizationResult* result) {
  if (const auto f = sherpa_onnx().SherpaOnnxOfflineSpeakerDiarizationDestroyResult) f(result);
}

}  // extern "C"

#undef NUBIX_SHERPA_FUNCTIONS
