// The icon resources of the operator window, compiled into the program from
// res/kavlune.qrc.
#pragma once

#include <QIcon>

// Makes the compiled-in resources reachable; the window code lives in a
// static library, whose resource data the linker keeps only when asked to.
void icons_init();

// Icon group iconId (res::IDI_KAVLUNEFTPSRV or res::IDI_SMALL) with all its
// images; a null icon for any other identifier.
[[nodiscard]] QIcon load_icon(int iconId);
