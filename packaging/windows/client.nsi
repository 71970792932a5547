; PelluviaClient-Setup.exe: installs the desktop client on a computer of the school's network,
; per machine, with the address of the school's Pelluvia Server.
;
; Silent use: PelluviaClient-Setup.exe /S /SERVER=<address> [/D=<folder>]   (/D= last, unquoted;
;             an address with blanks in double quotes: "/SERVER=<address>")
;             uninstall.exe /S
; Exit codes: 0 done; 1 cancelled; 2 aborted, or silent without /SERVER=; 3 installed, but a
; system command failed (see the log); 4 the client runs from the folder; 5 not a 64-bit Windows;
; 6 not run as an administrator; 7 the folder holds other files.

!define PRODUCT_NAME "Pelluvia Client"
!define PRODUCT_KEY "PelluviaClient"
!define SETUP_NAME "client setup"
!include "${__FILEDIR__}\common.nsh"

Name "${PRODUCT_NAME}"
InstallDir "$PROGRAMFILES64\Pelluvia Client"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"

!define CLIENT "pelluvia-client.exe"
!define ADDRESS_FILE "server-address.txt"
!define CLOSE_FIRST "Close every Pelluvia window"
!define WEBVIEW2_GUID "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
; The client's own message when the runtime is missing.
!define WEBVIEW2_MISSING "This computer is missing the Microsoft Edge WebView2 Runtime, which Pelluvia needs to display its window.$\r$\n$\r$\nThis comes preinstalled on virtually all Windows 10/11 computers, so seeing this message usually means Windows updates have been off for a long time.$\r$\n$\r$\nFix: on a computer with internet access, download and run the $\"Evergreen Bootstrapper$\" from Microsoft's WebView2 page (search $\"Microsoft Edge WebView2 Runtime download$\"), or simply run Windows Update. Then start Pelluvia again."

Var serverAddress  ; as entered, or as given with /SERVER=
Var addressField   ; the text box of the address page

!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE leaveDirectoryPage
!insertmacro MUI_PAGE_DIRECTORY
Page custom showAddressPage leaveAddressPage
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function leaveDirectoryPage
  !insertmacro ABORT_PAGE_IF_FOREIGN_FOLDER
  Push $INSTDIR
  Call programRunningIn
  Pop $0
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONSTOP "Pelluvia Client is running from this folder ($0).$\r$\n$\r$\n${CLOSE_FIRST}, then click Next again."
    Abort
  ${EndIf}
FunctionEnd

Function showAddressPage
  ; On a reinstall the address entered last time is offered again.
  ${If} $serverAddress == ""
  ${AndIf} ${FileExists} "$INSTDIR\${ADDRESS_FILE}"
    Push "$INSTDIR\${ADDRESS_FILE}"
    Call readUtf8File
    Pop $serverAddress
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Pelluvia Server address" "Where this computer finds the school's application."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 48u "Enter the Pelluvia Server address, as the Pelluvia Server window on the school's server computer shows it for other computers, for example http://192.168.1.20:8080 or 192.168.1.20:8080."
  Pop $0
  ${NSD_CreateText} 0 56u 100% 13u "$serverAddress"
  Pop $addressField
  nsDialogs::Show
FunctionEnd

Function leaveAddressPage
  ${NSD_GetText} $addressField $serverAddress
  Push $serverAddress
  Call isBlank
  Pop $0
  ${If} $0 == "1"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Please enter the Pelluvia Server address, for example http://192.168.1.20:8080."
    Abort
  ${EndIf}
FunctionEnd

; Whether the WebView2 Runtime is installed, read as the client reads it: a version "pv" other
; than empty or 0.0.0.0, per machine or per user, in the 32-bit or the 64-bit registry view.
; "1" or "0" on the stack.
!macro READ_WEBVIEW2_VERSION root view
  SetRegView ${view}
  ReadRegStr $0 ${root} "SOFTWARE\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_GUID}" "pv"
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    StrCpy $1 "1"
  ${EndIf}
!macroend

Function webView2Installed
  Push $0
  Push $1
  StrCpy $1 "0"
  !insertmacro READ_WEBVIEW2_VERSION HKLM 32
  !insertmacro READ_WEBVIEW2_VERSION HKLM 64
  !insertmacro READ_WEBVIEW2_VERSION HKCU 32
  !insertmacro READ_WEBVIEW2_VERSION HKCU 64
  SetRegView 64
  StrCpy $0 $1
  Pop $1
  Exch $0
FunctionEnd

Section "Pelluvia Client"
  ${RefuseForeignFolder}
  CreateDirectory "$INSTDIR"
  ; The log's folder is the install folder, which only administrators may change.
  StrCpy $logFolder ""
  StrCpy $logFile "$INSTDIR\setup.log"
  ${Log} "install of version ${VERSION} into $INSTDIR begins"
  ${RefuseWhileRunning} "${CLOSE_FIRST}"

  ${InstallFiles} "${STAGE_DIR}\client" "${CLOSE_FIRST}"

  ; The address exactly as entered, UTF-8 without byte-order mark; the client trims it itself.
  ClearErrors
  FileOpen $0 "$INSTDIR\${ADDRESS_FILE}" w
  ${If} ${Errors}
    ${Log} "could not write $INSTDIR\${ADDRESS_FILE}"
    MessageBox MB_OK|MB_ICONSTOP "Could not write $INSTDIR\${ADDRESS_FILE}. Details are in $logFile." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  Push $0
  Push $serverAddress
  Call writeUtf8
  FileClose $0
  ${Log} "server address written to $INSTDIR\${ADDRESS_FILE}: $serverAddress"

  ; The browser data of the client's window, the one folder of the install that a standard
  ; account must be able to write.
  Push "$INSTDIR\WebView2"
  Call isLink
  Pop $0
  ${If} $0 = 1
    Push "$INSTDIR\WebView2"
    Call removeLink
    Pop $0
  ${EndIf}
  CreateDirectory "$INSTDIR\WebView2"
  ${Run} "giving Users modify rights on $INSTDIR\WebView2" '"$SYSDIR\icacls.exe" "$INSTDIR\WebView2" /grant ${SID_USERS}:(OI)(CI)M /T /L /Q'

  SetShellVarContext all
  CreateShortCut "$SMPROGRAMS\Pelluvia.lnk" "$INSTDIR\${CLIENT}" "" "$INSTDIR\${CLIENT}" 0
  CreateShortCut "$DESKTOP\Pelluvia.lnk" "$INSTDIR\${CLIENT}" "" "$INSTDIR\${CLIENT}" 0
  ${Log} "shortcuts made: $SMPROGRAMS\Pelluvia.lnk, $DESKTOP\Pelluvia.lnk"

  ${WriteUninstallEntry} "${CLIENT}"

  Call webView2Installed
  Pop $0
  ${If} $0 == "1"
    ${Log} "the WebView2 Runtime is installed"
  ${Else}
    ${Log} "the WebView2 Runtime is missing; the client cannot show its window until it is installed"
    MessageBox MB_OK|MB_ICONEXCLAMATION "${WEBVIEW2_MISSING}" /SD IDOK
  ${EndIf}

  ${WarnAboutFailedSteps}
SectionEnd

Function .onInit
  !insertmacro REQUIRE_64_BIT_AND_ADMINISTRATOR
  ${FindArgument} "/SERVER=" $0 $serverAddress
  ${If} ${Silent}
    Push $serverAddress
    Call isBlank
    Pop $0
    ${If} $0 == "1"
      ; Nothing is installed and nothing is logged: there is no install folder to log into yet.
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------------------------
; The uninstaller.

Function un.onInit
  !insertmacro REQUIRE_64_BIT_AND_ADMINISTRATOR
  StrCpy $logFile "$INSTDIR\setup.log"
  ${Log} "uninstall from $INSTDIR begins"
  ${RefuseWhileRunning} "${CLOSE_FIRST}"
FunctionEnd

Section "un.Pelluvia Client"
  ${RefuseWhileRunning} "${CLOSE_FIRST}"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Pelluvia.lnk"
  Delete "$DESKTOP\Pelluvia.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The log lives in the install folder and goes with it.
  StrCpy $logFile ""
  ; The browser data, written by the accounts that used the client.
  Push "$INSTDIR\WebView2"
  Call un.removeTree
  ; Only what the setup installed goes.
  ${RemoveInstalledFiles}
  ${If} ${FileExists} "$INSTDIR\*.*"
    DetailPrint "Files that were not installed by the setup stay in $INSTDIR."
    MessageBox MB_OK|MB_ICONINFORMATION "Pelluvia Client is uninstalled.$\r$\n$\r$\nFiles that were not installed by its setup stay in $INSTDIR. Delete that folder when they are no longer needed." /SD IDOK
  ${EndIf}
SectionEnd
