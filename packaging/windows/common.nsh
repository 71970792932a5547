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
!define EXIT_FOLDER_NOT_EMPTY 7

; The list of files a setup installs, in the install folder (written by scripts/package-windows).
!define MANIFEST "install-manifest.txt"

; The well-known accounts the rights are given to.
!define SID_SYSTEM "*S-1-5-18"
!define SID_ADMINISTRATORS "*S-1-5-32-544"
!define SID_USERS "*S-1-5-32-545"
!define SID_AUTHENTICATED_USERS "*S-1-5-11"

; File attributes.
!define ATTRIBUTE_FOLDER 0x10
!define ATTRIBUTE_LINK 0x400 ; FILE_ATTRIBUTE_REPARSE_POINT: a junction or a symbolic link

Var logFile        ; the full path of the log the steps go to
Var logFolder      ; its folder when another account may write there (checked before each line)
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
  ; Never written through a link that another account put in place of the log or its folder.
  StrCpy $1 0
  ${If} $logFolder != ""
    Push $logFolder
    Call ${un}isLink
    Pop $1
  ${EndIf}
  ${If} $logFile != ""
  ${AndIf} $1 == 0
    Push $logFile
    Call ${un}isLink
    Pop $1
  ${EndIf}
  ${If} $logFile != ""
  ${AndIf} $1 == 0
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
    Push $1
    Call ${un}addFailedStep
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Adds the step named on top of the stack to the failed steps that the warning at the end names.
Function ${un}addFailedStep
  Exch $0
  ${If} $failedSteps == ""
    StrCpy $failedSteps "$0"
  ${Else}
    StrCpy $failedSteps "$failedSteps; $0"
  ${EndIf}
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


; ---------------------------------------------------------------------------------------------
; Files and folders, never through a link. Another account may put a junction or a symbolic link
; into a folder it can write; the setups run as administrator, so they remove such a link itself
; and never act on what it points to.

; "1" when the path on top of the stack is a link (junction or symbolic link), else "0".
Function ${un}isLink
  Exch $0
  Push $1
  System::Call 'kernel32::GetFileAttributesW(w r0) i .r1'
  StrCpy $0 0
  ${If} $1 <> -1
    IntOp $1 $1 & ${ATTRIBUTE_LINK}
    ${If} $1 <> 0
      StrCpy $0 1
    ${EndIf}
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; Removes the link on top of the stack itself, never what it points to: it is opened as the link
; (FILE_FLAG_OPEN_REPARSE_POINT), checked through that handle to be one, and deleted through it.
; Logs what happened; leaves "1" when the link is gone, else "0".
Function ${un}removeLink
  Exch $0 ; path
  Push $1 ; handle
  Push $2 ; result
  Push $3 ; information
  StrCpy $2 0
  ; DELETE | FILE_READ_ATTRIBUTES, shared for reading, writing and deleting, OPEN_EXISTING,
  ; FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS (a folder's link too).
  System::Call 'kernel32::CreateFileW(w r0, i 0x10080, i 7, p 0, i 3, i 0x02200000, p 0) p .r1'
  ${If} $1 P<> -1
    ; BY_HANDLE_FILE_INFORMATION: the attributes come first.
    System::Alloc 52
    Pop $3
    System::Call 'kernel32::GetFileInformationByHandle(p r1, p r3) i .r2'
    ${If} $2 <> 0
      System::Call '*$3(i .r2)'
      IntOp $2 $2 & ${ATTRIBUTE_LINK}
      ${If} $2 <> 0
        ; FILE_DISPOSITION_INFO { DeleteFile = TRUE }: gone when the handle is closed.
        System::Call '*$3(&i1 1)'
        System::Call 'kernel32::SetFileInformationByHandle(p r1, i 4, p r3, i 1) i .r2'
      ${EndIf}
    ${EndIf}
    System::Free $3
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  ${If} $2 <> 0
    Push $0
    Call ${un}isLink
    Pop $2
    IntOp $2 1 - $2
  ${EndIf}
  ${If} $2 = 1
    Push "removed the link $0, which another account had put there; what it points to was left alone"
  ${Else}
    Push "could not remove the link $0, which another account had put there; what it points to was left alone"
  ${EndIf}
  Call ${un}log
  StrCpy $0 $2
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Deletes the file on top of the stack; a link there is removed itself. A folder stays.
Function ${un}deleteEntry
  Exch $0
  Push $1
  Push $2
  System::Call 'kernel32::GetFileAttributesW(w r0) i .r1'
  ${If} $1 <> -1
    IntOp $2 $1 & ${ATTRIBUTE_LINK}
    ${If} $2 <> 0
      Push $0
      Call ${un}removeLink
      Pop $2
    ${Else}
      IntOp $2 $1 & ${ATTRIBUTE_FOLDER}
      ${If} $2 = 0
        System::Call 'kernel32::DeleteFileW(w r0) i .r2'
        ${If} $2 = 0
          ; A read-only file: FILE_ATTRIBUTE_NORMAL, then once more.
          System::Call 'kernel32::SetFileAttributesW(w r0, i 0x80)'
          System::Call 'kernel32::DeleteFileW(w r0) i .r2'
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Deletes the folder on top of the stack with everything in it. A link found in it, or in its
; place, is removed itself and never gone into. What could not be deleted stays.
Function ${un}removeTree
  Exch $0 ; folder
  Push $1 ; search handle
  Push $2 ; entry name
  Push $3 ; entry path
  Push $4 ; attributes
  Push $0
  Call ${un}isLink
  Pop $4
  ${If} $4 = 1
    Push $0
    Call ${un}removeLink
    Pop $4
  ${ElseIf} ${FileExists} "$0\*.*"
    FindFirst $1 $2 "$0\*"
    ${DoWhile} $2 != ""
      ${If} $2 != "."
      ${AndIf} $2 != ".."
        StrCpy $3 "$0\$2"
        System::Call 'kernel32::GetFileAttributesW(w r3) i .r4'
        IntOp $4 $4 & 0x410 ; a folder that is not a link
        ${If} $4 = ${ATTRIBUTE_FOLDER}
          Push $3
          Call ${un}removeTree
        ${Else}
          Push $3
          Call ${un}deleteEntry
        ${EndIf}
      ${EndIf}
      FindNext $1 $2
    ${Loop}
    FindClose $1
    System::Call 'kernel32::RemoveDirectoryW(w r0)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; "1" when the manifest entry on top of the stack is a plain path inside the install folder:
; not empty, no drive or stream (":"), no forward slash, no empty, "." or ".." part.
Function ${un}isPlainEntry
  Exch $0
  Push $1 ; position
  Push $2 ; character
  Push $3 ; the current part
  Push $4 ; result
  StrCpy $4 1
  StrCpy $1 0
  StrCpy $3 ""
  ${If} $0 == ""
    StrCpy $4 0
  ${EndIf}
  ${DoWhile} $4 = 1
    StrCpy $2 $0 1 $1
    ${If} $2 == "\"
    ${OrIf} $2 == ""
      ${If} $3 == ""
      ${OrIf} $3 == "."
      ${OrIf} $3 == ".."
        StrCpy $4 0
      ${EndIf}
      ${IfThen} $2 == "" ${|} ${ExitDo} ${|}
      StrCpy $3 ""
    ${ElseIf} $2 == ":"
    ${OrIf} $2 == "/"
      StrCpy $4 0
    ${Else}
      StrCpy $3 "$3$2"
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  StrCpy $0 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The part of a relative path (top of the stack) before its last backslash; "" when it has none.
Function ${un}parentOf
  Exch $0
  Push $1
  Push $2
  StrLen $1 $0
  ${Do}
    IntOp $1 $1 - 1
    ${IfThen} $1 < 0 ${|} ${ExitDo} ${|}
    StrCpy $2 $0 1 $1
    ${IfThen} $2 == "\" ${|} ${ExitDo} ${|}
  ${Loop}
  ${If} $1 < 0
    StrCpy $0 ""
  ${Else}
    StrCpy $0 $0 $1
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The first link on the way from the folder `base` (second on the stack) through the parts of the
; relative path on top of the stack, the last part included and `base` itself left out; "" when
; there is none.
Function ${un}linkOnTheWay
  Exch $0 ; relative path
  Exch
  Exch $1 ; base
  Push $2 ; position
  Push $3 ; character, then the path so far
  Push $4 ; result
  StrCpy $4 ""
  StrCpy $2 0
  ${Do}
    StrCpy $3 $0 1 $2
    ${If} $3 == "\"
    ${OrIf} $3 == ""
      StrCpy $3 $0 $2
      StrCpy $3 "$1\$3"
      Push $3
      Call ${un}isLink
      Pop $4
      ${If} $4 = 1
        StrCpy $4 $3
        ${ExitDo}
      ${EndIf}
      StrCpy $4 ""
      StrCpy $3 $0 1 $2
      ${IfThen} $3 == "" ${|} ${ExitDo} ${|}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  StrCpy $0 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The next entry of an open manifest (file handle on top of the stack) without its line end;
; "<end>" at its end.
Function ${un}readManifestLine
  Exch $0
  Push $1
  Push $2
  ClearErrors
  FileReadUTF16LE $0 $1
  ${If} ${Errors}
    StrCpy $1 "<end>"
  ${Else}
    ${Do}
      StrCpy $2 $1 1 -1
      ${If} $2 == "$\r"
      ${OrIf} $2 == "$\n"
        StrCpy $1 $1 -1
      ${Else}
        ${ExitDo}
      ${EndIf}
    ${Loop}
  ${EndIf}
  StrCpy $0 $1
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Removes from $INSTDIR the files that the manifest (path on top of the stack) lists, then each
; folder that this leaves empty and each listed folder (final backslash) that is empty; files the
; programs wrote there at run time stay, and so do their folders. An entry that is not a plain
; path inside the folder, or that lies behind a link, is left alone and logged. The manifest
; itself stays for the caller.
Function ${un}removeInstalledFiles
  Exch $0 ; manifest
  Push $1 ; file handle
  Push $2 ; entry
  Push $3 ; its folder
  Push $4 ; the last folder found free of links
  Push $5 ; scratch
  Push $6 ; "1" when the entry is a folder
  StrCpy $4 ":" ; no folder yet
  ClearErrors
  FileOpen $1 $0 r
  ${If} ${Errors}
    Push "could not read $0: no files removed"
    Call ${un}log
  ${Else}
    ${Do}
      Push $1
      Call ${un}readManifestLine
      Pop $2
      ${IfThen} $2 == "<end>" ${|} ${ExitDo} ${|}
      ${If} $2 == ""
      ${OrIf} $2 == "${MANIFEST}"
        ${Continue}
      ${EndIf}
      StrCpy $6 0
      StrCpy $5 $2 1 -1
      ${If} $5 == "\"
        StrCpy $6 1
        StrCpy $2 $2 -1
      ${EndIf}
      Push $2
      Call ${un}isPlainEntry
      Pop $5
      ${If} $5 = 0
        Push "left alone: the entry $\"$2$\" of $0 is not a path inside $INSTDIR"
        Call ${un}log
        ${Continue}
      ${EndIf}
      ${If} $6 = 1
        ; A folder: it and the folders above it go when empty.
        Push $INSTDIR
        Push $2
        Call ${un}linkOnTheWay
        Pop $5
        ${If} $5 != ""
          Push "left alone: $INSTDIR\$2, which is or lies behind the link $5"
          Call ${un}log
          ${Continue}
        ${EndIf}
        StrCpy $3 $2
      ${Else}
        Push $2
        Call ${un}parentOf
        Pop $3
        ${If} $3 != $4
        ${AndIf} $3 != ""
          Push $INSTDIR
          Push $3
          Call ${un}linkOnTheWay
          Pop $5
          ${If} $5 != ""
            Push "left alone: $INSTDIR\$2, which lies behind the link $5"
            Call ${un}log
            ${Continue}
          ${EndIf}
          StrCpy $4 $3
        ${EndIf}
        Push "$INSTDIR\$2"
        Call ${un}deleteEntry
      ${EndIf}
      ; The folders this left empty.
      ${DoWhile} $3 != ""
        StrCpy $5 "$INSTDIR\$3"
        System::Call 'kernel32::RemoveDirectoryW(w r5) i .r5'
        ${IfThen} $5 = 0 ${|} ${ExitDo} ${|}
        Push $3
        Call ${un}parentOf
        Pop $3
      ${Loop}
    ${Loop}
    FileClose $1
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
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

; Gives `folder` and everything in it the rights of C:\Program Files, with inheritance from its
; parent turned off: Administrators own it all; SYSTEM and Administrators have full control,
; `others` gets what it says (for example Users read and execute), and nobody else anything. An
; earlier grant to another account, there or inside, is gone. No command goes through a link (/L).
!macro SET_FOLDER_RIGHTS folder others
  ${Run} "making Administrators the owner of ${folder}" '"$SYSDIR\icacls.exe" "${folder}" /setowner ${SID_ADMINISTRATORS} /T /L /C /Q'
  ${Run} "resetting the rights inside ${folder}" '"$SYSDIR\icacls.exe" "${folder}" /reset /T /L /C /Q'
  ${Run} "setting the rights of ${folder}" '"$SYSDIR\icacls.exe" "${folder}" /inheritance:r /grant:r ${SID_SYSTEM}:(OI)(CI)F ${SID_ADMINISTRATORS}:(OI)(CI)F ${others} /L /Q'
!macroend
!define SetFolderRights "!insertmacro SET_FOLDER_RIGHTS"

; Gives the file `file` rights that only administrators can change: Administrators own it,
; nothing is inherited from its folder, SYSTEM and Administrators have full control, `others`
; gets what it says (for example Authenticated Users read), and nobody else anything. For a file
; the setup has just made, so that no earlier grant is left on it. Not through a link (/L).
!macro SET_FILE_RIGHTS file others
  ${Run} "making Administrators the owner of ${file}" '"$SYSDIR\icacls.exe" "${file}" /setowner ${SID_ADMINISTRATORS} /L /Q'
  ${Run} "setting the rights of ${file}" '"$SYSDIR\icacls.exe" "${file}" /inheritance:r /grant:r ${SID_SYSTEM}:F ${SID_ADMINISTRATORS}:F ${others} /L /Q'
!macroend
!define SetFileRights "!insertmacro SET_FILE_RIGHTS"

; ---------------------------------------------------------------------------------------------
; Texts and the one-line settings files the setups write and read again on a reinstall.

; "1" when the text on top of the stack is empty or only blanks and tabs, else "0".
Function isBlank
  Exch $0
  Push $1
  ${Do}
    StrCpy $1 "$0" 1
    ${If} $1 == " "
    ${OrIf} $1 == "$\t"
      StrCpy $0 "$0" "" 1
    ${Else}
      ${ExitDo}
    ${EndIf}
  ${Loop}
  ${If} $0 == ""
    StrCpy $0 "1"
  ${Else}
    StrCpy $0 "0"
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd

; The text of a UTF-8 file (path on top of the stack), or "" when it cannot be read.
Function readUtf8File
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $4 ""
  ClearErrors
  FileOpen $1 "$0" r
  ${IfNot} ${Errors}
    FileSeek $1 0 END $2
    ${If} $2 > 0
      System::Alloc $2
      Pop $3
      System::Call 'kernel32::SetFilePointer(p r1, i 0, p 0, i 0)'
      System::Call 'kernel32::ReadFile(p r1, p r3, i r2, *i .r2, p 0) i .r0'
      System::Call 'kernel32::MultiByteToWideChar(i 65001, i 0, p r3, i r2, w .r4, i ${NSIS_MAX_STRLEN}) i .r0'
      StrCpy $4 "$4" $0
      System::Free $3
    ${EndIf}
    FileClose $1
  ${EndIf}
  StrCpy $0 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; ---------------------------------------------------------------------------------------------
; Installing only into a folder of its own, and replacing only what was installed.

; "1" when $INSTDIR holds files but no earlier installation of this product (the uninstall entry
; names the folder and its manifest is there), else "0".
Function installFolderIsForeign
  Push $0
  Push $1
  Push $2
  StrCpy $0 0
  ${If} ${FileExists} "$INSTDIR\*.*"
    FindFirst $1 $2 "$INSTDIR\*"
    ${DoWhile} $2 != ""
      ${If} $2 != "."
      ${AndIf} $2 != ".."
        StrCpy $0 1
        ${ExitDo}
      ${EndIf}
      FindNext $1 $2
    ${Loop}
    FindClose $1
  ${EndIf}
  ${If} $0 = 1
    ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $1 == $INSTDIR
    ${AndIf} ${FileExists} "$INSTDIR\${MANIFEST}"
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

!define FOREIGN_FOLDER_TEXT "The folder $INSTDIR already holds other files.$\r$\n$\r$\n${PRODUCT_NAME} is installed only into an empty folder, or over an earlier installation of itself, so that its uninstaller never deletes files it did not put there. Choose another folder."

; On the folder page: a folder with other files is not accepted.
!macro ABORT_PAGE_IF_FOREIGN_FOLDER
  Call installFolderIsForeign
  Pop $0
  ${If} $0 = 1
    MessageBox MB_OK|MB_ICONSTOP "${FOREIGN_FOLDER_TEXT}"
    Abort
  ${EndIf}
!macroend

; Ends the setup before it changes anything when the folder holds other files (silent: the exit
; code EXIT_FOLDER_NOT_EMPTY).
!macro REFUSE_FOREIGN_FOLDER
  Call installFolderIsForeign
  Pop $0
  ${If} $0 = 1
    MessageBox MB_OK|MB_ICONSTOP "${FOREIGN_FOLDER_TEXT}" /SD IDOK
    SetErrorLevel ${EXIT_FOLDER_NOT_EMPTY}
    Quit
  ${EndIf}
!macroend
!define RefuseForeignFolder "!insertmacro REFUSE_FOREIGN_FOLDER"

; Removes every link that stands where the new version's files go (the manifest on top of the
; stack lists them), so that no file is written through one. Leaves the first link that could
; not be removed, or "".
Function removeLinksInTheWay
  Exch $0 ; manifest
  Push $1 ; file handle
  Push $2 ; entry
  Push $3 ; its folder
  Push $4 ; the last folder found free of links
  Push $5 ; result
  Push $6 ; link found
  StrCpy $4 ":" ; no folder yet
  StrCpy $5 ""
  FileOpen $1 $0 r
  ${Do}
    Push $1
    Call readManifestLine
    Pop $2
    ${IfThen} $2 == "<end>" ${|} ${ExitDo} ${|}
    ${IfThen} $2 == "" ${|} ${Continue} ${|}
    ; A folder (final backslash) is checked as a file is.
    StrCpy $3 $2 1 -1
    ${IfThen} $3 == "\" ${|} StrCpy $2 $2 -1 ${|}
    Push $2
    Call parentOf
    Pop $3
    ${Do}
      ${If} $3 == $4
        Push "$INSTDIR\$2"
        Call isLink
        Pop $6
        ${If} $6 = 1
          StrCpy $6 "$INSTDIR\$2"
        ${Else}
          StrCpy $6 ""
        ${EndIf}
      ${Else}
        Push $INSTDIR
        Push $2
        Call linkOnTheWay
        Pop $6
      ${EndIf}
      ${If} $6 == ""
        StrCpy $4 $3
        ${ExitDo}
      ${EndIf}
      Push $6
      Call removeLink
      Pop $0
      ${If} $0 = 0
        StrCpy $5 $6
        ${ExitDo}
      ${EndIf}
    ${Loop}
    ${IfThen} $5 != "" ${|} ${ExitDo} ${|}
  ${Loop}
  FileClose $1
  StrCpy $0 $5
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Puts the staged files of `stage` into $INSTDIR, replacing an earlier installation's: the folder
; first gets its rights, then every link where the new files go is removed, the running programs
; are checked once more, the files the earlier version installed (its manifest) are removed, and
; the new ones, their manifest among them, are copied.
!macro INSTALL_FILES stage closeWhat
  CreateDirectory "$INSTDIR"
  ${SetFolderRights} "$INSTDIR" "${SID_USERS}:(OI)(CI)RX"

  InitPluginsDir
  File "/oname=$PLUGINSDIR\${MANIFEST}" "${stage}\${MANIFEST}"
  Push "$PLUGINSDIR\${MANIFEST}"
  Call removeLinksInTheWay
  Pop $0
  ${If} $0 != ""
    ${Log} "refused: the link $0 stands where the new files go"
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT_NAME} cannot be installed: $0 is a link that another account put into the install folder, and it could not be removed. No file was replaced.$\r$\n$\r$\nShow this to your IT person." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}

  ${RefuseWhileRunning} "${closeWhat}"
  ${If} ${FileExists} "$INSTDIR\${MANIFEST}"
    ${Log} "an earlier installation is there: the files it installed are replaced"
    Push "$INSTDIR\${MANIFEST}"
    Call removeInstalledFiles
  ${EndIf}
  SetOutPath "$INSTDIR"
  File /r "${stage}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${Log} "files installed in $INSTDIR, listed in $INSTDIR\${MANIFEST}"
!macroend
!define InstallFiles "!insertmacro INSTALL_FILES"

; Removes the files that the installation's manifest lists, the manifest, and the folders left
; empty; files written there at run time stay, and with them the folder.
!macro REMOVE_INSTALLED_FILES
  Push "$INSTDIR\${MANIFEST}"
  Call un.removeInstalledFiles
  Push "$INSTDIR\${MANIFEST}"
  Call un.deleteEntry
  RMDir "$INSTDIR"
!macroend
!define RemoveInstalledFiles "!insertmacro REMOVE_INSTALLED_FILES"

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
