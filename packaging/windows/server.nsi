; PelluviaServer-Setup.exe: installs the server launcher with its database server, PHP and the
; school's application on the computer that hosts them, per machine.
;
; Silent use: PelluviaServer-Setup.exe /S [/NOAUTOSTART] [/D=<folder>]   (/D= last, unquoted)
;             uninstall.exe /S [/DELETEDATA]
; Exit codes: 0 done; 1 cancelled; 2 aborted; 3 installed, but a system command failed (see the
; log); 4 the launcher or its servers run from the folder; 5 not a 64-bit Windows;
; 6 not run as an administrator.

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
!define CLOSE_FIRST "Close the Pelluvia Server window (this stops the servers)"

Var dataFolder   ; %ProgramData%\PelluviaERP, the school's database and logs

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

; The data folder and the log, known before any step is logged.
!macro FIND_DATA_FOLDER
  !ifdef __UNINSTALL__
    Call un.programDataFolder
  !else
    Call programDataFolder
  !endif
  Pop $dataFolder
  StrCpy $dataFolder "$dataFolder\PelluviaERP"
  StrCpy $logFile "$dataFolder\logs\setup.log"
!macroend

Function leaveDirectoryPage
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
  CreateDirectory "$dataFolder\logs"
  ${Log} "install of version ${VERSION} into $INSTDIR begins"
  ${RefuseWhileRunning} "${CLOSE_FIRST}"

  ; An upgrade replaces the runtime and the application whole, so nothing of the earlier version
  ; is left in them. The data folder is elsewhere and stays as it is.
  ${If} ${FileExists} "$INSTDIR\${LAUNCHER}"
    ${Log} "an earlier installation is there: its programs, runtime and application are replaced"
    RMDir /r "$INSTDIR\runtime"
    RMDir /r "$INSTDIR\app"
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${STAGE_DIR}\server\${LAUNCHER}"
  SetOutPath "$INSTDIR\runtime"
  File /r "${STAGE_DIR}\server\runtime\*.*"
  SetOutPath "$INSTDIR\app"
  File /r "${STAGE_DIR}\server\app\*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${Log} "files installed in $INSTDIR"

  ; A standard account runs the launcher, which writes the database and the logs here.
  ${Log} "data folder: $dataFolder"
  ${Run} "giving Authenticated Users modify rights on $dataFolder" '"$SYSDIR\icacls.exe" "$dataFolder" /grant *S-1-5-11:(OI)(CI)M /T /Q'

  ; The other computers of the school reach the web server on TCP 8080; the database port
  ; stays closed. The rule of an earlier install is replaced, so there is one.
  ${Run} "" '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  ${Run} "opening TCP port 8080 in Windows Firewall" '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow protocol=TCP localport=8080 profile=private,domain'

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
  ; Only what the setup put there goes, in case other files were put in the folder.
  Delete "$INSTDIR\${LAUNCHER}"
  RMDir /r "$INSTDIR\runtime"
  RMDir /r "$INSTDIR\app"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ${Log} "program files removed from $INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\Pelluvia Server.lnk"
  Delete "$SMPROGRAMS\Pelluvia Server data and logs.lnk"
  Delete "$SMSTARTUP\Pelluvia Server.lnk"
  ${Log} "shortcuts removed"

  ${Run} "" '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${Log} "uninstall entry removed"
SectionEnd

Section /o "un.Also delete the school's data" sectionDeleteData
  ; The last line of the log goes first: the log goes with the folder.
  ${Log} "deleting the school's data folder $dataFolder"
  RMDir /r "$dataFolder"
  ${If} ${FileExists} "$dataFolder\*.*"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Some of the school's data could not be deleted: $dataFolder" /SD IDOK
    SetErrorLevel ${EXIT_COMMAND_FAILED}
  ${EndIf}
SectionEnd

Section "-un.finish"
  ${IfNot} ${SectionIsSelected} ${sectionDeleteData}
    ${Log} "finished; the school's data stays in $dataFolder"
    DetailPrint "The school's database and logs stay in $dataFolder."
    MessageBox MB_OK|MB_ICONINFORMATION "Pelluvia Server is uninstalled.$\r$\n$\r$\nThe school's database and logs stay in $dataFolder. Install Pelluvia Server again to use them, or delete that folder to remove them." /SD IDOK
  ${EndIf}
SectionEnd

Function un.onInit
  !insertmacro REQUIRE_64_BIT_AND_ADMINISTRATOR
  !insertmacro FIND_DATA_FOLDER
  ${FindArgument} "/DELETEDATA" $0 $1
  ${If} $0 == "1"
  ${AndIf} $1 == ""
    !insertmacro SelectSection ${sectionDeleteData}
  ${EndIf}
  ${Log} "uninstall from $INSTDIR begins"
  ${RefuseWhileRunning} "${CLOSE_FIRST}"
FunctionEnd
