#include "platform/AppSupport.h"

#include "platform/Platform.h"

namespace quill {

namespace {

QString DesignFace()
{
    return QStringLiteral("ＭＳ Ｐゴシック");
}

} // namespace

void InstallJapaneseFonts()
{
    // No Debian font answers to the windows' face, and fontconfig's own
    // fallback has no Japanese glyphs: name the Japanese fonts outright.
    const QStringList japanese = {QStringLiteral("IPAPGothic"), QStringLiteral("Noto Sans CJK JP")};
    QFont::insertSubstitutions(DesignFace(), japanese);
    QFont::insertSubstitutions(QStringLiteral("MS PGothic"), japanese);
}

QFont DesignFont()
{
    QFont font(DesignFace());
    font.setPixelSize(12);
    return font;
}

void ShowErrorBox(QWidget *parent, const QString &appTitle, const QString &message)
{
    platform().messageBox(parent, ErrorBoxText(message), appTitle, MessageIcon::Error);
}

} // namespace quill
