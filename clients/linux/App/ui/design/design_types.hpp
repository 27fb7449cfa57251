// Makes the design system known to QML as "Neravel.Design 1.0": the C++ tokens and items and
// the QML components of the resources.
#pragma once

class QGuiApplication;

namespace nv::ui {

inline constexpr const char* designModule = "Neravel.Design";

// Once per process, before the first QML engine loads anything.
void registerDesignTypes();

// DejaVu Sans at the body size for every text that sets no font of its own.
void applyApplicationFont(QGuiApplication& app);

}  // namespace nv::ui
