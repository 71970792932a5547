; PelluviaServer-Setup.exe: installs the server launcher with its database server, PHP and the
; school's application on the computer that hosts them, per machine.
;
; Silent use: PelluviaServer-Setup.exe /S [/NOAUTOSTART] [/D=<folder>]   (/D= last, unquoted)
;             uninstall.exe /S [/DELETEDATA]
; Exit codes: 0 done; 1 cancelled; 2 aborted; 3 installed, but a system command failed (see the
; log); 4 the launcher or its servers run from the folder; 5 not a 64-bit Windows;
; 6 not run as an administrator; 7 the folder holds other files.

!define PRODUCT_NAME "Pelluvia Server"
!define PRODUCT_KEY "PelluviaServer"
!define SETUP_NAME "server setup"
!include "${__FILEDIR__}\common.nsh"

Name "${PRODUCT_NAME}"
InstallDir "$PROGRAMFILES64\Pelluvia Server"
; An upgrade goes into the folder of the version installed before.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"

!define LAUNCHER "pelluvia-launcher.exe"
!define FIREWALL_RULE "Pelluvia Server (web, TCP 8080)"
!define FIREWALL_RULE_PUBLIC "Pelluvia Server (web, TCP 8080, public networks, local subnet)"
!define CLOSE_FIRST "Close the Pelluvia Server window (this stops the servers)"

Var dataFolder   ; %ProgramData%\PelluviaERP, the school's database and logs
Var dataFolderIsReal ; "1" once no link stands in its place

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE leaveDirectoryPage
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The data folder, known before any step is logged.
!macro FIND_DATA_FOLDER
  !ifdef __UNINSTALL__
    Call un.programDataFolder
  !else
    Call programDataFolder
  !endif
  Pop $dataFolder
  StrCpy $dataFolder "$dataFolder\PelluviaERP"
!macroend

!macro DATA_FOLDER_FUNCTIONS un
; Removes a link that stands in place of the folder on top of the stack; the installer then makes
; the folder. Leaves "0" when no link was there, "1" when one was removed, "2" when one stays.
Function ${un}replaceLinkWithFolder
  Exch $0
  Push $1
  Push $0
  Call ${un}isLink
  Pop $1
  ${If} $1 = 1
    Push $0
    Call ${un}removeLink
    Pop $1
    IntOp $1 2 - $1
  ${EndIf}
  !if "${un}" == ""
    ${If} $1 < 2
      CreateDirectory $0
    ${EndIf}
  !endif
  StrCpy $0 $1
  Pop $1
  Exch $0
FunctionEnd

; %ProgramData% lets any account make a folder, so a link may stand in place of the data folder
; or of its logs folder, and send the administrator's writes elsewhere. Before the log is written
; or rights are set, such a link is removed (and the installer makes the folders); the log is
; used only when both are real folders, and says what was found.
Function ${un}prepareDataFolder
  Push $0
  Push $1
  StrCpy $logFile ""
  StrCpy $logFolder ""
  StrCpy $dataFolderIsReal 0
  StrCpy $1 2
  Push $dataFolder
  Call ${un}replaceLinkWithFolder
  Pop $0
  ${If} $0 < 2
    StrCpy $dataFolderIsReal 1
    Push "$dataFolder\logs"
    Call ${un}replaceLinkWithFolder
    Pop $1
  ${EndIf}
  ${If} $1 < 2
  ${AndIf} ${FileExists} "$dataFolder\logs\*.*"
    StrCpy $logFolder "$dataFolder\logs"
    StrCpy $logFile "$dataFolder\logs\setup.log"
  ${EndIf}
  ${If} $0 = 1
    Push "a link stood in place of the data folder $dataFolder: it was removed and a real folder made"
    Call ${un}log
  ${EndIf}
  ${If} $1 = 1
    Push "a link stood in place of $dataFolder\logs: it was removed and a real folder made"
    Call ${un}log
  ${EndIf}
  ${If} $0 = 2
  ${OrIf} $1 = 2
    StrCpy $failedSteps "removing the link that another account put in place of the data folder or its logs folder (nothing was written through it)"
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro DATA_FOLDER_FUNCTIONS ""
!insertmacro DATA_FOLDER_FUNCTIONS "un."

Function leaveDirectoryPage
  !insertmacro ABORT_PAGE_IF_FOREIGN_FOLDER
  Push $INSTDIR
  Call programRunningIn
  Pop $0
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONSTOP "Pelluvia Server is running from this folder ($0).$\r$\n$\r$\n${CLOSE_FIRST}, then click Next again."
    Abort
  ${EndIf}
FunctionEnd

Section "Pelluvia Server" sectionProgram
  SectionIn RO
  ${RefuseForeignFolder}
  Call prepareDataFolder
  ${Log} "install of version ${VERSION} into $INSTDIR begins"
  ${RefuseWhileRunning} "${CLOSE_FIRST}"

  ; The programs, the runtime and the application. An upgrade replaces what the earlier version
  ; installed; files the application wrote into its folder stay, and the data folder is elsewhere.
  ${InstallFiles} "${STAGE_DIR}\server" "${CLOSE_FIRST}"

  ; A standard account runs the launcher, which writes the database and the logs here. Only
  ; Administrators own the folder, so no other account can change its rights.
  ${Log} "data folder: $dataFolder"
  ${If} $dataFolderIsReal = 1
    ${SetFolderRights} "$dataFolder" "${SID_AUTHENTICATED_USERS}:(OI)(CI)M"
  ${EndIf}

  ; The other computers of the school reach the web server on TCP 8080; the database port
  ; stays closed. On a network that Windows counts as public (a school network is sometimes
  ; classed so) only computers of the local subnet may connect. The rules of an earlier install
  ; are replaced, so there is one of each.
  ${Run} "" '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  ${Run} "" '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE_PUBLIC}"'
  ${Run} "opening TCP port 8080 in Windows Firewall" '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow protocol=TCP localport=8080 profile=private,domain'
  ${Run} "opening TCP port 8080 to the local subnet on public networks" '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE_PUBLIC}" dir=in action=allow protocol=TCP localport=8080 profile=public remoteip=localsubnet'

  SetShellVarContext all
  CreateShortCut "$SMPROGRAMS\Pelluvia Server.lnk" "$INSTDIR\${LAUNCHER}" "" "$INSTDIR\${LAUNCHER}" 0
  CreateShortCut "$SMPROGRAMS\Pelluvia Server data and logs.lnk" "$dataFolder"
  ${Log} "Start-menu shortcuts made in $SMPROGRAMS"
  Delete "$SMSTARTUP\Pelluvia Server.lnk"

  ${WriteUninstallEntry} "${LAUNCHER}"
SectionEnd

Section "Start Pelluvia Server with this computer" sectionStartup
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  CreateShortCut "$SMSTARTUP\Pelluvia Server.lnk" "$INSTDIR\${LAUNCHER}" "" "$INSTDIR\${LAUNCHER}" 0
  ${Log} "Startup shortcut made: $SMSTARTUP\Pelluvia Server.lnk"
SectionEnd

Section "-finish"
  ${WarnAboutFailedSteps}
SectionEnd

Function .onInit
  !insertmacro REQUIRE_64_BIT_AND_ADMINISTRATOR
  !insertmacro FIND_DATA_FOLDER
  ${FindArgument} "/NOAUTOSTART" $0 $1
  ${If} $0 == "1"
  ${AndIf} $1 == ""
    !insertmacro UnselectSection ${sectionStartup}
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------------------------
; The uninstaller.

Section "un.Pelluvia Server" sectionUninstallProgram
  SectionIn RO
  ${RefuseWhileRunning} "${CLOSE_FIRST}"
  ; Only what the setup installed goes; files the application wrote into its folder stay.
  ${RemoveInstalledFiles}
  ${Log} "program files removed from $INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\Pelluvia Server.lnk"
  Delete "$SMPROGRAMS\Pelluvia Server data and logs.lnk"
  Delete "$SMSTARTUP\Pelluvia Server.lnk"
  ${Log} "shortcuts removed"

  ${Run} "" '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  ${Run} "" '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE_PUBLIC}"'

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${Log} "uninstall entry removed"
SectionEnd

Section /o "un.Also delete the school's data" sectionDeleteData
  ; The last line of the log goes first: the log goes with the folder.
  ${Log} "deleting the school's data folder $dataFolder"
  StrCpy $logFile ""
  Push $dataFolder
  Call un.removeTree
  ${If} ${FileExists} "$dataFolder\*.*"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Some of the school's data could not be deleted: $dataFolder" /SD IDOK
    SetErrorLevel ${EXIT_COMMAND_FAILED}
  ${EndIf}
SectionEnd

Section "-un.finish"
  StrCpy $0 "Pelluvia Server is uninstalled."
  ${IfNot} ${SectionIsSelected} ${sectionDeleteData}
    StrCpy $0 "$0$\r$\n$\r$\nThe school's database and logs stay in $dataFolder. Install Pelluvia Server again to use them, or delete that folder to remove them."
    DetailPrint "The school's database and logs stay in $dataFolder."
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\*.*"
    ${Log} "files that were not installed by the setup stay in $INSTDIR"
    StrCpy $0 "$0$\r$\n$\r$\nFiles that Pelluvia Server wrote into its folder while it ran (for example uploads of the application) stay in $INSTDIR. Delete that folder when they are no longer needed."
    DetailPrint "Files that Pelluvia Server wrote while it ran stay in $INSTDIR."
  ${EndIf}
  ${IfNot} ${SectionIsSelected} ${sectionDeleteData}
    ${Log} "finished; the school's data stays in $dataFolder"
  ${EndIf}
  ${If} $0 != "Pelluvia Server is uninstalled."
    MessageBox MB_OK|MB_ICONINFORMATION "$0" /SD IDOK
  ${EndIf}
SectionEnd

Function un.onInit
  !insertmacro REQUIRE_64_BIT_AND_ADMINISTRATOR
  !insertmacro FIND_DATA_FOLDER
  Call un.prepareDataFolder
  ${FindArgument} "/DELETEDATA" $0 $1
  ${If} $0 == "1"
  ${AndIf} $1 == ""
    !insertmacro SelectSection ${sectionDeleteData}
  ${EndIf}
  ${Log} "uninstall from $INSTDIR begins"
  ${RefuseWhileRunning} "${CLOSE_FIRST}"
FunctionEnd
