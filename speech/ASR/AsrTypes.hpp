#pragma once

// The engine's recognition vocabulary in one include.
#include "speech/ASR/ASRConfig.hpp"
#include "speech/ASR/ASRError.hpp"
#include "speech/ASR/ASRResult.hpp"
#include "speech/ASR/AudioSource.hpp"
#include "speech/ASR/PerformanceMetrics.hpp"
#include "speech/ASR/TDT/TdtConfig.hpp"
#include "speech/ASR/TokenTiming.hpp"
#include "speech/Shared/ASRConstants.hpp"
