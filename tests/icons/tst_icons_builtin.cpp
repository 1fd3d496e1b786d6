// The programs' icons as a build run from its own folder sees them: no icon
// theme holds them, so each program must fall back on its built-in copy.
#include "packaging/icons/ProgramIcon.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

namespace {

const char *const kNames[] = {"org.quillbox.QUB", "org.quillbox.QUB_S", "org.quillbox.QUB_Checker"};

// Share of the picture's pixels that are not fully transparent.
double Coverage(const QImage &image)
{
    qsizetype opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            opaque += qAlpha(image.pixel(x, y)) > 0;
    return double(opaque) / (qsizetype(image.width()) * image.height());
}

class BuiltInIcons : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An empty theme folder: whatever is installed on this machine stays out.
        ASSERT_TRUE(m_emptyThemes.isValid());
        QIcon::setThemeSearchPaths({m_emptyThemes.path()});
        QIcon::setFallbackSearchPaths({});
    }

    QTemporaryDir m_emptyThemes;
};

TEST_F(BuiltInIcons, EachProgramHasADrawnIconAtTheUsualSizes)
{
    for (const char *name : kNames) {
        SCOPED_TRACE(name);
        const QIcon icon = quill::ProgramIcon(QString::fromLatin1(name));
        ASSERT_FALSE(icon.isNull());
        const QList<QSize> sizes = icon.availableSizes();
        for (int size : {16, 32, 48, 64}) {
            SCOPED_TRACE(size);
            ASSERT_TRUE(sizes.contains(QSize(size, size)));
            const QImage image = icon.pixmap(QSize(size, size)).toImage();
            ASSERT_EQ(image.size(), QSize(size, size));
            // A drawing, not an empty or a filled square.
            const double coverage = Coverage(image);
            EXPECT_GT(coverage, 0.3);
            EXPECT_LT(coverage, 0.95);
        }
    }
}

TEST_F(BuiltInIcons, TheThreeProgramsLookDifferent)
{
    QList<QImage> images;
    for (const char *name : kNames)
        images.append(quill::ProgramIcon(QString::fromLatin1(name)).pixmap(QSize(48, 48)).toImage());
    EXPECT_NE(images[0], images[1]);
    EXPECT_NE(images[0], images[2]);
    EXPECT_NE(images[1], images[2]);
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
