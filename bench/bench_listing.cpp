// Listing a mail folder into rows, measured side by side with the floor:
// the least that the same job costs as a plain POSIX loop. Every figure is
// printed with its ratio to the floor of the same size in the same run.

#include "ListingBenchmarks.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    quill::bench::RegisterListingBenchmarks();
    return quill::bench::RunWithRatios(argc, argv);
}
