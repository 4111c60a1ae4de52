#include "app/Services/Cloud/CloudAnswers.hpp"

#include "app/Services/Cloud/AudioTranscriptionsClient.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace quillo::app {

namespace {

// A statistic passes when it is absent (or null) or a number on the right side of its
// threshold; anything else present fails.
bool passes(const QJsonValue& value, auto&& isGood) {
    if (value.isUndefined() || value.isNull()) {
        return true;
    }
    return value.isDouble() && isGood(value.toDouble());
}

} // namespace

// The transcript from a verbose answer: the kept segments joined as they are, or the top-level
// text when there are no segments.
Expected<QString, CloudError> transcriptFromVerboseJson(const QByteArray& body) {
    const auto invalid = Unexpected{CloudError::of(CloudErrorKind::invalidResponse)};
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject root = document.object();
    const QJsonValue text = root.value(u"text");
    const QJsonValue segments = root.value(u"segments");
    if (!document.isObject() || !text.isString() ||
        !(segments.isUndefined() || segments.isNull() || segments.isArray())) {
        return invalid;
    }
    QString transcript;
    if (segments.toArray().isEmpty()) {
        transcript = text.toString();
    }
    for (const QJsonValue& entry : segments.toArray()) {
        const QJsonObject segment = entry.toObject();
        const QJsonValue segmentText = segment.value(u"text");
        if (!entry.isObject() || !segmentText.isString()) {
            return invalid;
        }
        const bool speech = passes(segment.value(u"no_speech_prob"), [](double p) {
            return p < AudioTranscriptionsClient::noSpeechThreshold;
        });
        const bool confident = passes(segment.value(u"avg_logprob"), [](double p) {
            return p > AudioTranscriptionsClient::avgLogprobThreshold;
        });
        if (speech && confident) {
            transcript += segmentText.toString();
        }
    }
    if (transcript.trimmed().isEmpty()) {
        return Unexpected{CloudError::of(CloudErrorKind::emptyResponse)};
    }
    return transcript;
}

// The first choice's content; every choice must be well formed, as a strict decoder would ask.
Expected<QString, CloudError> contentFromChatCompletion(const QByteArray& body) {
    const auto invalid = Unexpected{CloudError::of(CloudErrorKind::invalidResponse)};
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonValue choices = document.object().value(u"choices");
    if (!document.isObject() || !choices.isArray() || choices.toArray().isEmpty()) {
        return invalid;
    }
    QStringList contents;
    for (const QJsonValue& choice : choices.toArray()) {
        const QJsonValue content = choice.toObject().value(u"message").toObject().value(u"content");
        if (!content.isString()) {
            return invalid;
        }
        contents.append(content.toString());
    }
    if (contents.first().trimmed().isEmpty()) {
        return Unexpected{CloudError::of(CloudErrorKind::emptyResponse)};
    }
    return contents.first();
}

std::optional<QString> errorBodyMessage(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonValue message = document.object().value(u"error").toObject().value(u"message");
    if (!message.isString()) {
        return std::nullopt;
    }
    return message.toString();
}

} // namespace quillo::app
