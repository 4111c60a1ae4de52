#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillo::app {

// The last transcripts, newest first, for the tray menu. They live in memory only, unless a
// file is given to keep them in between launches: then every change rewrites that file whole
// (a temporary file renamed over it, mode 0600), so a crash leaves the old list or the new one,
// never half of one. Main thread only.
class TranscriptHistory : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype capacity = 20;

    explicit TranscriptHistory(QObject* parent = nullptr);

    const QStringList& entries() const { return entries_; }
    void add(const QString& transcript); // blank ones are not kept
    void clear();

    // Keeps the history in `file` from now on: what was heard in this launch, then what the file
    // held. A damaged file is set aside beside itself (".damaged") with a log line,
    // and the history goes on from what memory holds (in memory only where it cannot be set
    // aside). Nothing: memory only, and the file goes.
    void keepIn(std::optional<QString> file);

signals:
    void changed();

private:
    // Reads what `file` holds in after this launch's entries; false when it is damaged and
    // could not be set aside, so it must not be written.
    bool load(const QString& file);
    void save();

    QStringList entries_;
    std::optional<QString> file_;
};

} // namespace quillo::app
