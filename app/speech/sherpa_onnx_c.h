#pragma once
// The part of the sherpa-onnx C API this program calls, declared here because the library package
// (npm sherpa-onnx-linux-x64, pinned to exactly 1.13.8) ships no header. The layouts are those of
// 1.13.8: every struct below is passed by pointer across the C boundary, so a field out of place
// hands the library garbage. The size checks below and a test that creates a recognizer with
// debug output on (the library prints back every value it received) guard them; bump the pinned
// version only together with both.
//
// The functions are this program's own forwarders (sherpa_onnx_c.cpp): the library is not linked,
// it is opened on the first call into any of them. When it cannot be opened or lacks one of them,
// creating a recognizer or a diarizer logs why and gives nullptr, and the rest do nothing, giving
// nullptr, 0 or "" (the version).
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {

struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineFunAsrNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};

struct SherpaOnnxOfflineQwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};

// The model kinds this program never uses are kept as their exact field lists, unnamed by purpose.
struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  const char* paraformer_model;
  const char* nemo_ctc_model;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  const char* tdnn_model;
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  struct {
    const char* model;
    const char* language;
    int32_t use_itn;
  } sense_voice;
  const char* moonshine[5];
  const char* fire_red_asr[2];
  const char* dolphin_model;
  const char* zipformer_ctc_model;
  struct {
    const char* encoder;
    const char* decoder;
    const char* src_lang;
    const char* tgt_lang;
    int32_t use_pnc;
  } canary;
  const char* wenet_ctc_model;
  const char* omnilingual_model;
  const char* medasr_model;
  SherpaOnnxOfflineFunAsrNanoModelConfig funasr_nano;
  const char* fire_red_asr_ctc_model;
  SherpaOnnxOfflineQwen3AsrModelConfig qwen3_asr;
  struct {
    const char* encoder;
    const char* decoder;
    const char* language;
    int32_t use_punct;
    int32_t use_itn;
  } cohere_transcribe;
};

struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  struct {
    const char* model;
    float scale;
  } lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  struct {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
  } hr;
};

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate, const float* samples,
                                     int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer, const SherpaOnnxOfflineStream* stream);
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);
const char* SherpaOnnxGetVersionStr();

// Offline speaker diarization. 1.13.8 added window_shift_ratio, compute_confidence and the
// segment's confidence; the older public header's layouts crash this library.
struct SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig {
  const char* model;
  float window_shift_ratio;
};

struct SherpaOnnxOfflineSpeakerSegmentationModelConfig {
  SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

struct SherpaOnnxFastClusteringConfig {
  int32_t num_clusters;  // -1: not fixed, the threshold decides
  float threshold;
  int32_t compute_confidence;
};

struct SherpaOnnxOfflineSpeakerDiarizationConfig {
  SherpaOnnxOfflineSpeakerSegmentationModelConfig segmentation;
  SherpaOnnxSpeakerEmbeddingExtractorConfig embedding;
  SherpaOnnxFastClusteringConfig clustering;
  float min_duration_on;   // seconds
  float min_duration_off;  // seconds
};

struct SherpaOnnxOfflineSpeakerDiarizationSegment {
  float start;  // seconds
  float end;
  int32_t speaker;
  float confidence;
};

struct SherpaOnnxOfflineSpeakerDiarization;
struct SherpaOnnxOfflineSpeakerDiarizationResult;

const SherpaOnnxOfflineSpeakerDiarization* SherpaOnnxCreateOfflineSpeakerDiarization(
    const SherpaOnnxOfflineSpeakerDiarizationConfig* config);
void SherpaOnnxDestroyOfflineSpeakerDiarization(const SherpaOnnxOfflineSpeakerDiarization* diarizer);
const SherpaOnnxOfflineSpeakerDiarizationResult* SherpaOnnxOfflineSpeakerDiarizationProcess(
    const SherpaOnnxOfflineSpeakerDiarization* diarizer, const float* samples, int32_t n);
// Called after each speaker embedding the diarizer computes (processed of total); the audio is
// read for the last time before the call with processed == total. The return value is not used.
typedef int32_t (*SherpaOnnxOfflineSpeakerDiarizationProgressCallback)(int32_t num_processed_chunks,
                                                                        int32_t num_total_chunks, void* arg);
const SherpaOnnxOfflineSpeakerDiarizationResult* SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(
    const SherpaOnnxOfflineSpeakerDiarization* diarizer, const float* samples, int32_t n,
    SherpaOnnxOfflineSpeakerDiarizationProgressCallback callback, void* arg);
int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(const SherpaOnnxOfflineSpeakerDiarizationResult* result);
// An array of GetNumSegments() segments, freed with DestroySegment.
const SherpaOnnxOfflineSpeakerDiarizationSegment* SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(
    const SherpaOnnxOfflineSpeakerDiarizationResult* result);
void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(const SherpaOnnxOfflineSpeakerDiarizationSegment* segments);
void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(const SherpaOnnxOfflineSpeakerDiarizationResult* result);

}  // extern "C"

inline constexpr const char* kSherpaOnnxVersion = "1.13.8";

// Tests only: the file the first call opens instead of the package's library. False when a call
// has opened (or tried to open) one already; it stays for the life of the process.
bool set_sherpa_onnx_library_for_tests(std::string path);

#if defined(__x86_64__)
static_assert(sizeof(SherpaOnnxOfflineWhisperModelConfig) == 48);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, tokens) == 96);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, model_type) == 120);
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608);
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationConfig) == 80);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding) == 32);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, clustering) == 56);
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationSegment) == 16);
#endif
