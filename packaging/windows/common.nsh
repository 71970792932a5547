; What both setup programs share: the log of their steps, system commands run with their exit
; codes logged, UTF-8 files, the check for running programs of an install folder, the command
; line switches and the uninstall entry.
;
; Defined by the including script before this file: PRODUCT_KEY (the uninstall entry's key name)
; and SETUP_NAME (how log lines name the program).
; Defined by scripts/package-windows on makensis' command line: VERSION, STAGE_DIR, OUT_FILE.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

; Each setup uses only some of the shared functions; NSIS drops the others.
!pragma warning disable 6010

!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh
!include MUI2.nsh
!include nsDialogs.nsh

!ifndef VERSION | STAGE_DIR | OUT_FILE
  !error "Build the setups with scripts/package-windows: VERSION, STAGE_DIR and OUT_FILE are not defined."
!endif

OutFile "${OUT_FILE}"
!define MUI_ICON "${__FILEDIR__}\..\..\resources\pelluvia.ico"
!define MUI_UNICON "${__FILEDIR__}\..\..\resources\pelluvia.ico"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=1033 "CompanyName" "Pelluvia"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT_NAME} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Pelluvia"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT_KEY}"

; Exit codes beside NSIS' own (0 done, 1 cancelled, 2 aborted).
!define EXIT_COMMAND_FAILED 3
!define EXIT_PROGRAMS_RUNNING 4
!define EXIT_NOT_64_BIT 5
!define EXIT_NOT_ADMINISTRATOR 6

Var logFile        ; the full path of the log the steps go to
Var failedSteps    ; the names of failed system commands, for the warning at the end

; ---------------------------------------------------------------------------------------------
; Functions that the installer and the uninstaller both need. NSIS keeps the uninstaller's
; functions apart (their names start with "un."), so each is defined twice through this macro.
!macro SHARED_FUNCTIONS un

; Writes the UTF-8 bytes of the text on top of the stack to the open file whose handle is second
; on the stack. NSIS' own FileWrite would write the system's code page, which cannot hold every
; path.
Function ${un}writeUtf8
  Exch $0 ; text
  Exch
  Exch $1 ; file handle
  Push $2
  Push $3
  Push $4
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p 0, i 0, p 0, p 0) i .r2'
  ${If} $2 > 1
    System::Alloc $2
    Pop $3
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p r3, i r2, p 0, p 0) i .r2'
    IntOp $2 $2 - 1 ; without the terminating NUL
    System::Call 'kernel32::WriteFile(p r1, p r3, i r2, *i .r4, p 0) i .r4'
    System::Free $3
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Appends one line to the log: "[YYYY-MM-DD HH:MM:SS] <setup name>: <text>", and shows the text
; in the details list.
Function ${un}log
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  DetailPrint "$0"
  ${If} $logFile != ""
    ClearErrors
    FileOpen $1 "$logFile" a
    ${IfNot} ${Errors}
      FileSeek $1 0 END
      ${GetTime} "" "L" $2 $3 $4 $5 $6 $7 $8
      Push $1
      Push "[$4-$3-$2 $6:$7:$8] ${SETUP_NAME}: $0$\n"
      Call ${un}writeUtf8
      FileClose $1
    ${EndIf}
  ${EndIf}
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Runs a system command and logs it, its exit code and what it printed. Stack: the command line
; (top), then the step's name for the warning, or "" when a failure does not count.
Function ${un}runLogged
  Exch $0 ; command line
  Exch
  Exch $1 ; step name
  Push $2
  Push $3
  Push "run: $0"
  Call ${un}log
  nsExec::ExecToStack '$0'
  Pop $2 ; exit code, or "error" when it could not start
  Pop $3 ; output
  ${If} $3 != ""
    Push "output: $3"
    Call ${un}log
  ${EndIf}
  ${If} $2 == "error"
    Push "the command could not be started"
  ${Else}
    Push "exit code: $2"
  ${EndIf}
  Call ${un}log
  ${If} $2 != 0
  ${AndIf} $1 != ""
    ${If} $failedSteps == ""
      StrCpy $failedSteps "$1"
    ${Else}
      StrCpy $failedSteps "$failedSteps; $1"
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The full path of a program running from inside the folder on top of the stack (this setup
; itself left out), or "" when none runs there.
Function ${un}programRunningIn
  Exch $0 ; folder
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  Push $9
  StrCpy $9 ""
  StrLen $8 "$0\"
  System::Call 'kernel32::GetCurrentProcessId() i .r7'
  ; Room for 8192 process ids.
  System::Alloc 32768
  Pop $1
  System::Call 'kernel32::K32EnumProcesses(p r1, i 32768, *i .r2) i .r3'
  ${If} $3 <> 0
    IntOp $2 $2 / 4
    StrCpy $3 0
    ${DoWhile} $3 < $2
      IntOp $4 $3 * 4
      IntPtrOp $4 $1 + $4
      System::Call '*$4(i .r5)'
      ${If} $5 <> $7
        ; PROCESS_QUERY_LIMITED_INFORMATION
        System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r5) p .r4'
        ${If} $4 P<> 0
          System::Call 'kernel32::QueryFullProcessImageNameW(p r4, i 0, w .r6, *i ${NSIS_MAX_STRLEN}) i .r5'
          System::Call 'kernel32::CloseHandle(p r4)'
          ${If} $5 <> 0
            StrCpy $5 "$6" $8
            ${If} $5 == "$0\"
              StrCpy $9 "$6"
              ${ExitDo}
            ${EndIf}
          ${EndIf}
        ${EndIf}
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
  ${EndIf}
  System::Free $1
  StrCpy $0 $9
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Looks for the first command-line argument that starts with the text on top of the stack (for
; example "/SERVER=" or "/DELETEDATA", in any case), the arguments split by the system's rules
; (CommandLineToArgvW), so that a value may hold slashes and, quoted, blanks. Leaves two values:
; on top "1" when found or "0", below it the rest of that argument after the text.
Function ${un}findArgument
  Exch $0 ; the start looked for
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  StrCpy $6 "0"
  StrCpy $7 ""
  StrLen $5 $0
  ; The command line through a register: quotes in it would end a quoted text of the call.
  StrCpy $2 $CMDLINE
  System::Call 'shell32::CommandLineToArgvW(w r2, *i .r1) p .r2'
  ${If} $2 P<> 0
    StrCpy $3 1 ; the program's own path comes first
    ${DoWhile} $3 < $1
      IntOp $4 $3 * 8
      IntPtrOp $4 $2 + $4
      System::Call '*$4(p .r4)'
      System::Call '*$4(&w${NSIS_MAX_STRLEN} .r4)'
      StrCpy $6 "$4" $5
      ${If} $6 == $0
        StrCpy $6 "1"
        StrCpy $7 "$4" "" $5
        ${ExitDo}
      ${Else}
        StrCpy $6 "0"
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
    System::Call 'kernel32::LocalFree(p r2)'
  ${EndIf}
  StrCpy $0 $7
  StrCpy $1 $6
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Exch $1
  Exch
  Exch $0
  Exch
FunctionEnd

; The folder that %ProgramData% names, as the launcher reads it; the all-users application data
; folder when the variable is unset or empty.
Function ${un}programDataFolder
  Push $0
  ReadEnvStr $0 ProgramData
  ${If} $0 == ""
    SetShellVarContext all
    StrCpy $0 $APPDATA
  ${EndIf}
  Exch $0
FunctionEnd

!macroend

!insertmacro SHARED_FUNCTIONS ""
!insertmacro SHARED_FUNCTIONS "un."

; ---------------------------------------------------------------------------------------------
; Call-site macros.

!macro LOG text
  Push "${text}"
  !ifdef __UNINSTALL__
    Call un.log
  !else
    Call log
  !endif
!macroend
!define Log "!insertmacro LOG"

; Runs a command whose failure is named in the warning at the end (step name not empty).
!macro RUN step commandLine
  Push "${step}"
  Push '${commandLine}'
  !ifdef __UNINSTALL__
    Call un.runLogged
  !else
    Call runLogged
  !endif
!macroend
!define Run "!insertmacro RUN"

; `found` gets "1" when an argument starts with `start` (in any case), `value` the rest of it.
!macro FIND_ARGUMENT start found value
  Push "${start}"
  !ifdef __UNINSTALL__
    Call un.findArgument
  !else
    Call findArgument
  !endif
  Pop ${found}
  Pop ${value}
!macroend
!define FindArgument "!insertmacro FIND_ARGUMENT"

; Ends the setup when a program of the install folder runs: a message that names it (silent: in
; the log only) and the exit code EXIT_PROGRAMS_RUNNING. Nothing has been changed before.
!macro REFUSE_WHILE_RUNNING closeWhat
  Push $INSTDIR
  !ifdef __UNINSTALL__
    Call un.programRunningIn
  !else
    Call programRunningIn
  !endif
  Pop $0
  ${If} $0 != ""
    ${Log} "refused: $0 is running"
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT_NAME} is running from this folder ($0).$\r$\n$\r$\n${closeWhat}, then try again." /SD IDOK
    SetErrorLevel ${EXIT_PROGRAMS_RUNNING}
    Quit
  ${EndIf}
!macroend
!define RefuseWhileRunning "!insertmacro REFUSE_WHILE_RUNNING"

; Only a 64-bit Windows runs these programs, and only an administrator may install them for the
; whole computer (Windows asks for one as the setup starts; with that prompt turned off, a
; standard account would get this far).
!macro REQUIRE_64_BIT_AND_ADMINISTRATOR
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT_NAME} needs a 64-bit edition of Windows." /SD IDOK
    SetErrorLevel ${EXIT_NOT_64_BIT}
    Quit
  ${EndIf}
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "Setting up ${PRODUCT_NAME} needs administrator rights. Right-click the setup program, choose $\"Run as administrator$\" and enter an administrator's password." /SD IDOK
    SetErrorLevel ${EXIT_NOT_ADMINISTRATOR}
    Quit
  ${EndIf}
  SetRegView 64
!macroend

; The uninstall entry, in the 64-bit view of the registry. `icon` is the program that shows.
!macro WRITE_UNINSTALL_ENTRY icon
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Pelluvia"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${icon},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
  ${Log} "uninstall entry HKLM\${UNINSTALL_KEY} written (version ${VERSION})"
!macroend
!define WriteUninstallEntry "!insertmacro WRITE_UNINSTALL_ENTRY"

; The warning at the end of an install when a system command failed: the steps named, the log
; named; silent: the exit code EXIT_COMMAND_FAILED. The files stay installed.
!macro WARN_ABOUT_FAILED_STEPS
  ${If} $failedSteps != ""
    ${Log} "finished with failed steps: $failedSteps"
    MessageBox MB_OK|MB_ICONEXCLAMATION "${PRODUCT_NAME} is installed, but these steps failed: $failedSteps.$\r$\n$\r$\nThe details, with each command and its exit code, are in $logFile. Show them to your IT person." /SD IDOK
    SetErrorLevel ${EXIT_COMMAND_FAILED}
  ${Else}
    ${Log} "finished"
  ${EndIf}
!macroend
!define WarnAboutFailedSteps "!insertmacro WARN_ABOUT_FAILED_STEPS"
