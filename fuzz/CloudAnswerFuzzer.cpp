// Feeds arbitrary bytes as the cloud's answers: a transcription, a chat completion and an
// error body. Each ends in a value or a typed error.

#include "app/Services/Cloud/CloudAnswers.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (auto transcript = quillo::app::transcriptFromVerboseJson(body);
        transcript && transcript->trimmed().isEmpty()) {
        __builtin_trap(); // an empty transcript must be reported as one
    }
    if (auto content = quillo::app::contentFromChatCompletion(body);
        content && content->trimmed().isEmpty()) {
        __builtin_trap();
    }
    (void)quillo::app::errorBodyMessage(body);
    return 0;
}
