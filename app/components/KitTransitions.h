#pragma once

#include <QPointF>

#include "app/components/KitMotion.h"

class QWidget;

namespace hushwarden::kit {

// Transitions of whole parts of a page: a part's new state is in place at once (its widgets
// are shown, take the focus and answer tests), and only its drawing follows for a moment.
// Nothing moves for a widget that is not on screen or with an immediate motion.

// The widget's new content fades in while sliding the rest of the way from `from` (an offset
// in pixels from its place), drawn inside the widget's own rectangle. A later call ends the
// running one first; a widget that carries a graphics effect of its own is not animated.
void arrive(QWidget* target, QPointF from, const Motion& motion);

// Shows or hides a panel's slot at once; the panel rises into the slot from its bottom edge
// with a fade as it appears, and a picture of it sinks out the same way as it goes, drawn over
// whatever takes its place. Call before the slot's content changes, so the picture of a
// leaving panel is the one the person saw.
void revealPanel(QWidget* slot, bool shown, const Motion& motion);

// Whether a transition of the widget or of any widget inside it is being drawn (a panel's
// leaving picture included).
[[nodiscard]] bool transitionRunning(const QWidget* root);

}  // namespace hushwarden::kit
