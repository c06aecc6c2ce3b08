// Disconnect: the user's own end of the session.

#include "MainUnit.h"

void TMainForm::DisconnectBtnClick()
{
    TMessageBoxRequest request;
    request.Text = QStringLiteral("接続を切りますか？");
    request.Caption = QStringLiteral("Lodrin ");
    request.Buttons = TMsgButtons::OkCancel;
    request.Icon = TMsgIcon::Warning;
    if (m_services->MessageBox(this, request) == mrOk)
        IdFTP1.Disconnect();
}
