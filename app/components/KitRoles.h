#pragma once

// The kit's two closed sets of emphasis, free of Qt so that the pages' presenters, which run
// without widgets, speak the same words as the controls that show them.
namespace hushwarden::kit {

// The emphasis of a push button: the strongest accent tint, a lighter one, a faint neutral
// one, or red for what cannot be undone.
enum class ButtonRole { primary, accented, secondary, destructive };

// The colour a state's symbol takes: the readable accent, orange, or the secondary text.
enum class StatePresentationTone { accent, warning, neutral };

}  // namespace hushwarden::kit
