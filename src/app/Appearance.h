#pragma once

#include <QFont>

// The program's Japanese look: the UI face and Qt's own texts in Japanese.

// The window's face at 12 pixels: IPA P Gothic, whose advances match the face the window was laid
// out with, so every caption fits at its position; Noto Sans CJK where it is not installed.
QFont UiFont();

// A group box's frame as the window was laid out: the line runs through the middle of the title,
// so the members' positions fall inside it. In the UI face, which a style sheet would otherwise
// replace with the application's font for the members.
QString GroupFrameStyleSheet();

// Loads Qt's Japanese translation (qtbase_ja) into the application, whatever the user's locale:
// the dialogs and context menus Qt builds itself then speak the window's language. Returns
// whether the translation was found.
bool LoadQtTranslation();

// What a full start does before it builds the window: the translation, and the UI face as the
// application's font, so message boxes and dialogs share the window's face.
void SetUpJapaneseUi();
