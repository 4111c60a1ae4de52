/*
 * Keeps the newest-first transcript list, bounded by capacity, and mirrors it to an optional JSON
 * file. add and clear change memory, then save and signal. keepIn switches the file and merges
 * what load reads behind this launch's entries. save rewrites the whole file through QSaveFile
 * with owner-only permissions. parse is strict about the file's shape: one bad entry rejects the
 * whole file.
 */
#include "app/State/TranscriptHistory.hpp"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <utility>

namespace quillo::app {

namespace {

constexpr auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The transcripts a history file holds, or why it holds none.
std::optional<QStringList> parse(const QByteArray& bytes, QString& problem) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        problem = error.errorString();
        return std::nullopt;
    }
    // object() gives an empty object for an array document, so the isObject test is what rejects a
    // top-level array.
    const QJsonValue transcripts = document.object().value(QLatin1String("transcripts"));
    if (!document.isObject() || !transcripts.isArray()) {
        problem = QStringLiteral("it has no list of transcripts");
        return std::nullopt;
    }
    QStringList entries;
    for (const QJsonValue& entry : transcripts.toArray()) {
        // A single non-string entry marks the whole file as damaged, not just that entry.
        if (!entry.isString()) {
            problem = QStringLiteral("a transcript in it is not text");
            return std::nullopt;
        }
        entries.append(entry.toString());
    }
    return entries;
}

} // namespace

TranscriptHistory::TranscriptHistory(QObject* parent) : QObject(parent) {}

void TranscriptHistory::add(const QString& transcript) {
    // Whitespace-only text is dropped without saving or signalling.
    if (transcript.trimmed().isEmpty()) {
        return;
    }
    entries_.prepend(transcript);
    // Example: with 20 entries held, a new one makes 21 and the oldest, at the end, is removed.
    while (entries_.size() > capacity) {
        entries_.removeLast();
    }
    save();
    emit changed();
}

void TranscriptHistory::clear() {
    entries_.clear();
    save();
    emit changed();
}

void TranscriptHistory::keepIn(std::optional<QString> file) {
    // The same file, or memory only twice over: there is nothing to load, save or remove.
    if (file == file_) {
        return;
    }
    if (!file) {
        // file_ is set here, since two empty values returned above; a warning is logged only if
        // the file still exists after the remove attempt.
        if (!QFile::remove(*file_) && QFile::exists(*file_)) {
            qWarning().noquote() << "The transcript history could not be removed from" << *file_;
        }
        file_.reset();
        return;
    }
    if (!load(*file)) {
        return; // the damaged file could not be set aside: it is not written over
    }
    // Saved at once, so the file holds the merged list straight away.
    file_ = std::move(file);
    save();
    emit changed();
}

bool TranscriptHistory::load(const QString& file) {
    QFile stored(file);
    if (!stored.exists()) {
        return true;
    }
    QString problem;
    std::optional<QStringList> kept;
    if (stored.open(QIODevice::ReadOnly)) {
        kept = parse(stored.readAll(), problem);
        stored.close();
    } else {
        problem = stored.errorString();
    }
    if (!kept) {
        // Set aside rather than written over: the user may still want what is in it.
        const QString aside = file + QStringLiteral(".damaged");
        // Any older .damaged copy goes first, because QFile::rename fails when the target already
        // exists.
        QFile::remove(aside);
        const bool moved = QFile::rename(file, aside);
        qWarning().noquote() << QStringLiteral("The transcript history %1 could not be read (%2); "
                                               "starting with an empty history%3")
                                    .arg(file, problem,
                                         moved ? QStringLiteral(", the file kept as ") + aside
                                               : QStringLiteral(" kept in memory only"));
        return moved;
    }
    // This launch's entries come first. Example: 5 in memory and 18 in the file make 23, which is
    // cut to 20, dropping the file's 3 oldest.
    QStringList merged = entries_ + *kept;
    merged.resize(std::min(merged.size(), capacity));
    entries_ = std::move(merged);
    return true;
}

void TranscriptHistory::save() {
    if (!file_) {
        return;
    }
    // The folder may not exist yet on the first save.
    QDir().mkpath(QFileInfo(*file_).absolutePath());
    QSaveFile out(*file_);
    QJsonObject document{{QLatin1String("transcripts"), QJsonArray::fromStringList(entries_)}};
    // Stops at the first failing step; commit renames the temporary file over the target only when
    // every earlier step succeeded.
    const bool written = out.open(QIODevice::WriteOnly) && out.setPermissions(ownerOnly) &&
                         out.write(QJsonDocument(document).toJson()) >= 0 && out.commit();
    // A failed save is only logged; entries_ keeps the change, and the next change tries again.
    if (!written) {
        qWarning().noquote() << "The transcript history could not be saved to" << *file_ << ":"
                             << out.errorString();
    }
}

} // namespace quillo::app
