#pragma once

// The engine's recognition vocabulary in one include.
#include "speech/ASR/ASRConfig.hpp"
#include "speech/ASR/ASRConstants.hpp"
#include "speech/ASR/ASRResult.hpp"
#include "speech/ASR/PerformanceMetrics.hpp"
#include "speech/ASR/RecognitionError.hpp"
#include "speech/ASR/TDT/TdtConfig.hpp"
#include "speech/Tokenizer/TokenTiming.hpp"
