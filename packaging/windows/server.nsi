; PelluviaServer-Setup.exe: installs the server launcher with its database server, PHP and the
; school's application on the computer that hosts them, per machine.
;
; Silent use: PelluviaServer-Setup.exe /S [/SERVICE] [/NOAUTOSTART] ["/BACKUPTO=<folder>"] [/D=<folder>]
;             (/D= last, unquoted; /BACKUPTO= empty for no copy, left out to keep the earlier one;
;             /SERVICE runs it as the Windows service PelluviaServer, left out to keep the earlier
;             choice)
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
; In the data folder: the launcher's backups, and the file naming the folder each one is copied to.
!define BACKUPS "backups"
!define COPY_FOLDER_FILE "backup-folder.txt"

Var dataFolder   ; %ProgramData%\PelluviaERP, the school's database and logs
Var dataFolderIsReal ; "1" once no link stands in its place
Var copyFolder       ; the folder each backup is also copied to, as given; "" for none
Var copyFolderChosen ; "1" once /BACKUPTO= or the page gave it; else the earlier file stays
Var copyFolderEarlier ; the earlier install's copy-folder file, as it was written
Var copyFolderField  ; the folder box of the page
Var startMode        ; "service" (the Windows service PelluviaServer) or "signin" (Startup shortcut)
Var serviceButton    ; the page's choice of the service

; The Windows service that runs the launcher in service mode, and its virtual account.
!define SERVICE "PelluviaServer"
!define SERVICE_ACCOUNT "NT SERVICE\${SERVICE}"
!define SERVICE_DESCRIPTION "Runs the Pelluvia database server and web server of the school on this computer, whoever is signed in. Stopping it stops Pelluvia for everyone."
; Where the earlier choice is kept, in the uninstall entry.
!define START_MODE_VALUE "StartMode"

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE leaveDirectoryPage
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
Page custom showCopyFolderPage leaveCopyFolderPage
Page custom showStartModePage leaveStartModePage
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

!macro SERVICE_FUNCTIONS un
; The state of the service PelluviaServer: "none" when it is not installed, "stopped", or
; "running" (starting, running or stopping).
Function ${un}serviceState
  Push $0
  Push $1
  Push $2
  StrCpy $2 "none"
  ; SC_MANAGER_CONNECT; SERVICE_QUERY_STATUS
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r0'
  ${If} $0 P<> 0
    System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 4) p .r1'
    ${If} $1 P<> 0
      StrCpy $2 "stopped"
      ; SERVICE_STATUS: seven DWORDs, the state second.
      System::Call '*(i, i, i, i, i, i, i) p .r3'
      System::Call 'advapi32::QueryServiceStatus(p r1, p r3) i .r4'
      System::Call '*$3(i, i .r4)'
      System::Free $3
      ${If} $4 <> 1 ; SERVICE_STOPPED
        StrCpy $2 "running"
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  StrCpy $0 $2
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Stops the service when it runs, and waits until it has stopped and its programs have ended;
; the command and its exit code go to the log. net stop may return before the end (Wine's at
; once; Windows' after a while without progress), and the orderly stop of the database may take
; up to the 3 minutes Windows gives it at shutdown: the setup waits that long for the state
; itself, then up to 30 s for the programs. Whatever still runs then is refused by the check of
; the running programs that follows.
Function ${un}stopService
  Push $0
  Push $1
  Call ${un}serviceState
  Pop $0
  ${If} $0 == "running"
    ${Run} "stopping the service ${SERVICE}" '"$SYSDIR\net.exe" stop ${SERVICE}'
    StrCpy $1 0
    ${Do}
      Call ${un}serviceState
      Pop $0
      ${If} $0 != "running"
      ${OrIf} $1 >= 360
        ${ExitDo}
      ${EndIf}
      Sleep 500
      IntOp $1 $1 + 1
    ${Loop}
    ${Log} "the service ${SERVICE} is $0 after $1 half seconds"
    StrCpy $1 0
    ${Do}
      Push $INSTDIR
      Call ${un}programRunningIn
      Pop $0
      ${If} $0 == ""
      ${OrIf} $1 >= 60
        ${ExitDo}
      ${EndIf}
      Sleep 500
      IntOp $1 $1 + 1
    ${Loop}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Deletes the service when it is installed (stopped first).
Function ${un}deleteService
  Push $0
  Call ${un}serviceState
  Pop $0
  ${If} $0 != "none"
    Call ${un}stopService
    ${Run} "deleting the service ${SERVICE}" '"$SYSDIR\sc.exe" delete ${SERVICE}'
  ${EndIf}
  Pop $0
FunctionEnd
!macroend
!insertmacro SERVICE_FUNCTIONS ""
!insertmacro SERVICE_FUNCTIONS "un."

; Makes the service PelluviaServer anew for the launcher of this install: the virtual account
; NT SERVICE\PelluviaServer, started automatically; after a crash it is started again after
; 10 s, twice, and then not within a day; a failed start (which reports its own exit code) is
; not restarted. Windows gives the stop at shutdown 3 minutes (the database's orderly stop
; takes up to 90 s). Each command goes to the log with its exit code.
Function createService
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Call deleteService
  ${Run} "creating the service ${SERVICE}" '"$SYSDIR\sc.exe" create ${SERVICE} binPath= "\"$INSTDIR\${LAUNCHER}\" --service" obj= "${SERVICE_ACCOUNT}" start= auto DisplayName= "${PRODUCT_NAME}"'
  ${Run} "setting the recovery of the service ${SERVICE}" '"$SYSDIR\sc.exe" failure ${SERVICE} reset= 86400 actions= restart/10000/restart/10000/""/0'
  ; The description and the preshutdown time-out go through the service manager's own call
  ; (ChangeServiceConfig2W): sc has no command for the time-out. Each result is logged like a
  ; command's exit code (0, or the system's error code).
  StrCpy $2 "could not open the service"
  StrCpy $3 "could not open the service"
  ; SC_MANAGER_CONNECT; SERVICE_CHANGE_CONFIG
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r0'
  ${If} $0 P<> 0
    System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i 2) p .r1'
    ${If} $1 P<> 0
      ; SERVICE_CONFIG_DESCRIPTION (1): a SERVICE_DESCRIPTIONW, one pointer to the text (a w
      ; member of a structure is that pointer).
      System::Call '*(w "${SERVICE_DESCRIPTION}") p .r4'
      System::Call 'advapi32::ChangeServiceConfig2W(p r1, i 1, p r4) i .r2 ?e'
      Pop $6
      System::Free $4
      ${If} $2 <> 0
        StrCpy $2 0
      ${Else}
        StrCpy $2 $6
      ${EndIf}
      ; SERVICE_CONFIG_PRESHUTDOWN_INFO (7): one DWORD, the time-out in milliseconds.
      System::Call '*(i 180000) p .r4'
      System::Call 'advapi32::ChangeServiceConfig2W(p r1, i 7, p r4) i .r3 ?e'
      Pop $6
      System::Free $4
      ${If} $3 <> 0
        StrCpy $3 0
      ${Else}
        StrCpy $3 $6
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  ${Log} "description of the service ${SERVICE} set: exit code: $2"
  ${If} $2 != 0
    Push "describing the service ${SERVICE}"
    Call addFailedStep
  ${EndIf}
  ${Log} "preshutdown time-out of the service ${SERVICE} set to 180000 ms: exit code: $3"
  ${If} $3 != 0
    Push "setting the preshutdown time-out of the service ${SERVICE}"
    Call addFailedStep
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function leaveDirectoryPage
  !insertmacro ABORT_PAGE_IF_FOREIGN_FOLDER
  ; A running service is expected: the install stops it before any file is replaced.
  Call serviceState
  Pop $0
  ${If} $0 == "running"
    Return
  ${EndIf}
  Push $INSTDIR
  Call programRunningIn
  Pop $0
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONSTOP "Pelluvia Server is running from this folder ($0).$\r$\n$\r$\n${CLOSE_FIRST}, then click Next again."
    Abort
  ${EndIf}
FunctionEnd

; The code of the first character of the text on top of the stack; 0 for an empty text. Texts
; are compared by number here: Windows' text comparison skips a byte-order mark as if absent.
Function charCode
  Exch $0
  Push $1
  System::Call '*(&w2 r0) p .r1'
  System::Call '*$1(&i2 .r0)'
  System::Free $1
  IntOp $0 $0 & 0xFFFF
  Pop $1
  Exch $0
FunctionEnd

; The folder that the text of a copy-folder file (top of the stack) names, as the launcher reads
; it: without a byte-order mark, the first line that is not blank, blanks around it trimmed.
Function copyFolderIn
  Exch $0 ; text
  Push $1 ; position
  Push $2 ; character code
  Push $3 ; length
  ${Do}
    StrCpy $1 $0 1
    Push $1
    Call charCode
    Pop $2
    ${If} $2 = 0x20
    ${OrIf} $2 = 0x09
    ${OrIf} $2 = 0x0D
    ${OrIf} $2 = 0x0A
    ${OrIf} $2 = 0xFEFF
      StrCpy $0 $0 "" 1
    ${Else}
      ${ExitDo}
    ${EndIf}
  ${Loop}
  StrLen $3 $0
  StrCpy $1 0
  ${DoWhile} $1 < $3
    StrCpy $2 $0 1 $1
    Push $2
    Call charCode
    Pop $2
    ${If} $2 = 0x0D
    ${OrIf} $2 = 0x0A
      StrCpy $0 $0 $1
      ${ExitDo}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  ${Do}
    StrCpy $1 $0 1 -1
    Push $1
    Call charCode
    Pop $2
    ${If} $2 = 0x20
    ${OrIf} $2 = 0x09
      StrCpy $0 $0 -1
    ${Else}
      ${ExitDo}
    ${EndIf}
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The "Copy backups to" page: a second folder for the launcher's backups, on another disk or the
; network. It offers what /BACKUPTO= gave, else the folder chosen at the earlier install.
Function showCopyFolderPage
  ${If} $copyFolderChosen != "1"
    Push $copyFolderEarlier
    Call copyFolderIn
    Pop $copyFolder
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Copy backups to" "A second place for the school's backups, off this computer's disk."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 70u "Pelluvia Server backs up the school's data every day into $dataFolder\${BACKUPS}. If this computer's disk fails, those backups are lost with it.$\r$\n$\r$\nChoose a folder on another disk or on the network to get a copy of every backup there, for example E:\Pelluvia backups or \\nas\school\pelluvia. The backups hold all of the school's data: choose a folder that only staff can open. Leave it empty for no copy."
  Pop $0
  ${NSD_CreateDirRequest} 0 78u -60u 13u "$copyFolder"
  Pop $copyFolderField
  ${NSD_CreateBrowseButton} -55u 77u 55u 15u "Browse..."
  Pop $0
  ${NSD_OnClick} $0 browseForCopyFolder
  nsDialogs::Show
FunctionEnd

Function browseForCopyFolder
  Pop $0
  ${NSD_GetText} $copyFolderField $1
  nsDialogs::SelectFolderDialog "Choose the folder the backups are copied to" "$1"
  Pop $1
  ${If} $1 != "error"
    ${NSD_SetText} $copyFolderField $1
  ${EndIf}
FunctionEnd

Function leaveCopyFolderPage
  ${NSD_GetText} $copyFolderField $copyFolder
  StrCpy $copyFolderChosen "1"
FunctionEnd

; Reads the earlier install's copy-folder file, unless a link stands in place of it or of the
; data folder.
Function readEarlierCopyFolder
  StrCpy $copyFolderEarlier ""
  Push $dataFolder
  Call isLink
  Pop $0
  Push "$dataFolder\${COPY_FOLDER_FILE}"
  Call isLink
  Pop $1
  ${If} $0 = 0
  ${AndIf} $1 = 0
    Push "$dataFolder\${COPY_FOLDER_FILE}"
    Call readUtf8File
    Pop $copyFolderEarlier
  ${EndIf}
FunctionEnd

; Writes the copy-folder file: the folder chosen on the page or with /BACKUPTO=, exactly as given
; (UTF-8, one line, no byte-order mark; the launcher trims it), else the earlier file's text
; again. The file is there also when it names no folder, and only administrators may change it:
; every account may write into the data folder, and the launcher may run as a service, so no
; other account may send the school's backups to a folder of its choice. It is made anew, so
; that nothing is written, and no right set, through a link or a file another account put there.
Function writeCopyFolderFile
  Push $0
  Push $1
  Push $2
  StrCpy $1 "$dataFolder\${COPY_FOLDER_FILE}"
  ${If} $copyFolderChosen == "1"
    StrCpy $2 $copyFolder
  ${Else}
    StrCpy $2 $copyFolderEarlier
  ${EndIf}
  Push $1
  Call deleteEntry
  ; GENERIC_WRITE, not shared, CREATE_NEW (fails when anything, a link too, is there again),
  ; FILE_ATTRIBUTE_NORMAL.
  System::Call 'kernel32::CreateFileW(w r1, i 0x40000000, i 0, p 0, i 1, i 0x80, p 0) p .r0'
  ${If} $0 P= -1
    ${Log} "could not write $1"
    Push "writing $1, the setting of the folder backups are copied to"
    Call addFailedStep
  ${Else}
    Push $0
    Push $2
    Call writeUtf8
    System::Call 'kernel32::CloseHandle(p r0)'
    ${SetFileRights} "$1" "${SID_AUTHENTICATED_USERS}:R"
    Push $2
    Call copyFolderIn
    Pop $2
    ${If} $2 == ""
      ${Log} "backups are not copied to another folder ($1 names none)"
    ${Else}
      ${Log} "backups are also copied to $2 (written to $1)"
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The "How should Pelluvia Server start?" page: the Windows service, or at sign-in in its own
; window. It offers the earlier choice (or what /SERVICE said).
Function showStartModePage
  !insertmacro MUI_HEADER_TEXT "How should Pelluvia Server start?" "The school's application is there only while Pelluvia Server runs."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 0 100% 24u "As a Windows service, whenever this computer runs (for the computer that serves the school)"
  Pop $serviceButton
  ${NSD_CreateRadioButton} 0 30u 100% 24u "When someone signs in, in its own window"
  Pop $1
  ${If} $startMode == "service"
    ${NSD_Check} $serviceButton
  ${Else}
    ${NSD_Check} $1
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function leaveStartModePage
  ${NSD_GetState} $serviceButton $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $startMode "service"
  ${Else}
    StrCpy $startMode "signin"
  ${EndIf}
FunctionEnd

Section "Pelluvia Server" sectionProgram
  SectionIn RO
  ${RefuseForeignFolder}
  Call prepareDataFolder
  ${Log} "install of version ${VERSION} into $INSTDIR begins"
  ; The service's programs run from the folder: stopped before the check and before any file is
  ; replaced.
  Call stopService
  ${RefuseWhileRunning} "${CLOSE_FIRST}"

  ; The programs, the runtime and the application. An upgrade replaces what the earlier version
  ; installed; files the application wrote into its folder stay, and the data folder is elsewhere.
  ${InstallFiles} "${STAGE_DIR}\server" "${CLOSE_FIRST}"

  ; A standard account runs the launcher, which writes the database and the logs here. Only
  ; Administrators own the folder, so no other account can change its rights.
  ${Log} "data folder: $dataFolder"
  ${If} $dataFolderIsReal = 1
    ; The launcher's backups go into their own folder, made here so that it has the data
    ; folder's rights and its shortcut opens it before the first backup.
    Push "$dataFolder\${BACKUPS}"
    Call replaceLinkWithFolder
    Pop $0
    ${If} $0 = 1
      ${Log} "a link stood in place of $dataFolder\${BACKUPS}: it was removed and a real folder made"
    ${ElseIf} $0 = 2
      Push "removing the link that another account put in place of the backups folder (nothing was written through it)"
      Call addFailedStep
    ${EndIf}
    ${If} $startMode == "service"
      ; The service's account writes the school's data, backups included; other accounts get
      ; nothing. The account exists once the service does.
      Call createService
      ${SetFolderRights} "$dataFolder" '"${SERVICE_ACCOUNT}:(OI)(CI)M"'
    ${Else}
      ${SetFolderRights} "$dataFolder" "${SID_AUTHENTICATED_USERS}:(OI)(CI)M"
    ${EndIf}
    Call writeCopyFolderFile
  ${EndIf}
  ${If} $startMode == "service"
  ${AndIf} $dataFolderIsReal != 1
    Call createService
  ${EndIf}
  ${If} $startMode != "service"
    Call deleteService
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
  CreateShortCut "$SMPROGRAMS\Pelluvia Server backups.lnk" "$dataFolder\${BACKUPS}"
  ${Log} "Start-menu shortcuts made in $SMPROGRAMS"
  Delete "$SMSTARTUP\Pelluvia Server.lnk"
  ; In service mode the launcher started by hand opens the application of the running service.
  ${If} $startMode == "service"
    CreateShortCut "$DESKTOP\Pelluvia.lnk" "$INSTDIR\${LAUNCHER}" "" "$INSTDIR\${LAUNCHER}" 0
    ${Log} "desktop shortcut made: $DESKTOP\Pelluvia.lnk"
  ${Else}
    Delete "$DESKTOP\Pelluvia.lnk"
  ${EndIf}

  ${WriteUninstallEntry} "${LAUNCHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "${START_MODE_VALUE}" "$startMode"
  ${Log} "Pelluvia Server starts as: $startMode"
SectionEnd

Section "Start Pelluvia Server with this computer" sectionStartup
  ; The service starts with the computer by itself.
  ${If} $startMode == "service"
    Return
  ${EndIf}
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  CreateShortCut "$SMSTARTUP\Pelluvia Server.lnk" "$INSTDIR\${LAUNCHER}" "" "$INSTDIR\${LAUNCHER}" 0
  ${Log} "Startup shortcut made: $SMSTARTUP\Pelluvia Server.lnk"
SectionEnd

Section "-finish"
  ${If} $startMode == "service"
    ${Run} "starting the service ${SERVICE}" '"$SYSDIR\net.exe" start ${SERVICE}'
  ${EndIf}
  ${WarnAboutFailedSteps}
SectionEnd

Function .onInit
  !insertmacro REQUIRE_64_BIT_AND_ADMINISTRATOR
  !insertmacro FIND_DATA_FOLDER
  Call readEarlierCopyFolder
  ; The earlier choice stays unless /SERVICE asks for the service.
  ReadRegStr $startMode HKLM "${UNINSTALL_KEY}" "${START_MODE_VALUE}"
  ${If} $startMode != "service"
    StrCpy $startMode "signin"
  ${EndIf}
  ${FindArgument} "/SERVICE" $0 $1
  ${If} $0 == "1"
  ${AndIf} $1 == ""
    StrCpy $startMode "service"
  ${EndIf}
  ${FindArgument} "/BACKUPTO=" $copyFolderChosen $copyFolder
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
  ; The service goes first: its programs run from the folder.
  Call un.stopService
  Call un.deleteService
  ${RefuseWhileRunning} "${CLOSE_FIRST}"
  ; Only what the setup installed goes; files the application wrote into its folder stay.
  ${RemoveInstalledFiles}
  ${Log} "program files removed from $INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\Pelluvia Server.lnk"
  Delete "$SMPROGRAMS\Pelluvia Server data and logs.lnk"
  Delete "$SMPROGRAMS\Pelluvia Server backups.lnk"
  Delete "$SMSTARTUP\Pelluvia Server.lnk"
  Delete "$DESKTOP\Pelluvia.lnk"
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
    StrCpy $0 "$0$\r$\n$\r$\nThe school's database, its backups and the logs stay in $dataFolder. Install Pelluvia Server again to use them, or delete that folder to remove them."
    DetailPrint "The school's database, its backups and the logs stay in $dataFolder."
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
  ; A running service is expected: the uninstall stops it before anything is removed.
  Call un.serviceState
  Pop $0
  ${If} $0 != "running"
    ${RefuseWhileRunning} "${CLOSE_FIRST}"
  ${EndIf}
FunctionEnd
