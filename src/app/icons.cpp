// Icon groups built from the images that res/resources.h lists for them.
#include "app/icons.h"

#include "resources.h"

#include <QString>

void icons_init()
{
    Q_INIT_RESOURCE(kavlune);
}

QIcon load_icon(int iconId)
{
    QIcon icon;
    auto add = [&icon](const auto& files) {
        for (std::string_view file : files)
            icon.addFile(QString::fromLatin1(file.data(), static_cast<qsizetype>(file.size())));
    };
    if (iconId == res::IDI_KAVLUNEFTPSRV)
        add(res::ICON_PROGRAM_FILES);
    else if (iconId == res::IDI_SMALL)
        add(res::ICON_SMALL_FILES);
    return icon;
}
