/*
 * Renders a format as its rate, its channel count and the fixed float32 sample type.
 */
#include "speech/Audio/AudioFormat.hpp"

#include "speech/System/StringUtils.hpp"

namespace quillo::speech {

std::string AudioFormat::description() const {
    return formatDouble(sampleRate) + " Hz, " + std::to_string(channelCount) + " ch, float32";
}

} // namespace quillo::speech
