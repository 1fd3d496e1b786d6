// Searches as the account that runs it, the way the mailbox does: her own
// cache folder from the platform, her three folders reached through
// descriptors, the index brought in step, then the query. Prints the index
// folder's name, one line per mail found ("<folder> <file name>"), then
// what it cost: "total N", "disk BYTES" (index and text copy), "query-cpu MS"
// and "max-rss KIB".
//   search_probe PROGRAM_DIR QUERY

#include "mailstore/MailError.h"
#include "mailstore/MailSearch.h"
#include "mailstore/MailStore.h"
#include "platform/Platform.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

#include <sys/resource.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: search_probe PROGRAM_DIR QUERY\n");
        return 2;
    }
    const QString programDir = args[1].endsWith(QLatin1Char('/')) ? args[1] : args[1] + QLatin1Char('/');
    quill::Platform &platform = quill::platform();
    const std::optional<QString> user = platform.logOnName();
    const quill::Fd cache = platform.openCacheFolder();
    if (!user || !cache.valid()) {
        std::fprintf(stderr, "no log-on name or no cache folder\n");
        return 1;
    }
    quill::MailSearchIndex index(cache.get(), quill::MailFolderPath(programDir, *user, quill::MailFolder::Received));
    if (!index.isOpen()) {
        std::fprintf(stderr, "the index cannot be opened\n");
        return 1;
    }
    for (const quill::MailFolder folder : {quill::MailFolder::Received, quill::MailFolder::Saved, quill::MailFolder::Sended}) {
        try {
            const quill::Fd fd = quill::OpenUserFolder(programDir, *user, folder).fd;
            index.update(folder, fd.get());
        } catch (const quill::MailError &error) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(quill::MailFolderName(folder)), qPrintable(error.message()));
        }
    }
    std::printf("index %s\n", index.folderName().constData());
    const auto cpuMs = [] {
        rusage use {};
        ::getrusage(RUSAGE_SELF, &use);
        return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000.0 + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000.0;
    };
    const double before = cpuMs();
    const quill::SearchResult found = index.search(args[2]);
    const double queryCpu = cpuMs() - before;
    for (const quill::SearchHit &hit : found.hits)
        std::printf("%s %s\n", qPrintable(quill::MailFolderName(hit.folder)), hit.row.fileName().toByteArray().constData());
    rusage use {};
    ::getrusage(RUSAGE_SELF, &use);
    std::printf("total %lld\ndisk %lld\nquery-cpu %.0f\nmax-rss %ld\n", static_cast<long long>(found.total),
                static_cast<long long>(index.diskSize()), queryCpu, use.ru_maxrss);
    return 0;
}
