#pragma once

class QWidget;

namespace hushwarden::kit {

// The screen-reader view of the kit: segments ("Selected" or "Not selected", the selected state
// and the caller's hint), the segmented control (a group named by its label), and decorative
// parts (badges, dividers), which are not announced. Installed once per process.
void installKitAccessibility();
// Marks a widget as decoration that screen readers skip.
void markDecorative(QWidget* widget);

}  // namespace hushwarden::kit
