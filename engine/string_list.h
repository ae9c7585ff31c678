// Every text the user sees, in one list: the string table (name, id, English,
// Japanese) and the controls' texts (an English and a Japanese macro each). English is the
// source and the default. strings.h and strings.cpp expand the lists into the
// ids and the tables; the Windows resources (app/win32/updater.rc) include this
// file and expand them into each language's STRINGTABLE and dialog texts, so
// it holds only preprocessor definitions, one literal per text.
#ifndef Q4M_ENGINE_STRING_LIST_H
#define Q4M_ENGINE_STRING_LIST_H

// clang-format off
#define Q4M_STRINGS(X) \
    X(AboutItem, 101, "About VEXA Q Series Updater(&A)...", "VEXA Q Series Updater のバージョン情報(&A)...") \
    X(TimeOutIdentity, 102, "Time out error(1)", "タイムアウトエラー(1)") \
    X(TimeOutBlock, 103, "Time out error(2)", "タイムアウトエラー(2)") \
    X(TimeOutErase, 104, "Time out error(3)", "タイムアウトエラー(3)") \
    X(IllegalDevice, 105, "Illegal device connected.", "対応していないデバイスが接続されています。") \
    X(UseUpdateMode, 106, "Please use the firmware update mode.", "デバイスをファームウェア更新モードにしてから実行してください。") \
    X(TransferError, 107, "Transfer error occurred.", "転送エラーが発生しました。") \
    X(UpdateCompleted, 108, "Version update completed.", "バージョンアップが完了しました。") \
    X(InProgress, 109, "In Progress.", "処理中です。") \
    X(CantOpenMidiIn, 110, "Can't open MIDI In device.", "MIDI IN デバイスを開けません。") \
    X(ErrorCaption, 111, "Error", "エラー") \
    X(CantOpenMidiOut, 113, "Can't open MIDI Out device.", "MIDI OUT デバイスを開けません。") \
    X(ErasingFlash, 114, "Erasing Flash memory.", "フラッシュメモリを消去しています。") \
    X(DataTransmit, 115, "Data transmit  %d / %d ", "データ送信中  %d / %d ") \
    X(StopQuestion, 116, "The firmware update is still running.\nIf you stop it now, the device will not work until the update has been run again to the end.\n\nStop the update?", "ファームウェアの更新を実行中です。\nここで中止すると、更新を最後までやり直すまでデバイスは動作しません。\n\n更新を中止しますか？") \
    X(StopCaption, 117, "Stop Update", "更新の中止") \
    X(NoDeviceFound, 118, "No MIDI device found. Please connect the device.", "MIDI デバイスが見つかりません。デバイスを接続してください。") \
    X(LockDirectoryUnusable, 119, "Cannot use the lock directory %s: it must be a directory of your own that only you can write to.", "ロック用ディレクトリ %s は使用できません。ご自身が所有し、ご自身だけが書き込めるディレクトリである必要があります。") \
    X(SleepInhibitReason, 120, "A firmware update is running.", "ファームウェアを更新しています。") \
    X(StatusName, 121, "Status", "状態") \
    X(StepName, 122, "Step", "ステップ") \
    X(ProgressName, 123, "Progress", "進行状況") \
    X(NoMidiSystem, 124, "No MIDI system found: %s.", "MIDI システムが見つかりません: %s。") \
    X(PictureName, 125, "Program icon", "プログラムのアイコン") \
    X(TitleName, 126, "Program name", "プログラム名") \
    X(VerifyFailed, 127, "Verification failed at address 0x%05X.", "検証に失敗しました (アドレス 0x%05X)。") \
    X(Verifying, 128, "Verifying  %d / %d ", "検証中  %d / %d ") \
    X(Verified, 129, "Flash memory verified.", "フラッシュメモリの内容を確認しました。") \
    X(NotVerified, 130, "not verified: the device does not answer read-back", "未検証: デバイスが読み出しに応答しません") \
    X(NotProven, 131, "not proven: the device does not answer read-back", "書き込み未確認: デバイスが読み出しに応答しません") \
    X(UpdatedNotVerified, 132, "Flash memory updated but not verified: the device does not answer read-back.", "フラッシュメモリは更新されましたが、検証できませんでした: デバイスが読み出しに応答しません。") \
    X(DeviceInUse, 133, "The device on these ports is in use by %s. Only one program at a time may talk to a device.", "このポートのデバイスは %s が使用中です。デバイスと通信できるのは一度に 1 つのプログラムだけです。") \
    X(NoWebMidi, 134, "this browser offers no Web MIDI; a Chromium-based browser such as Chrome or Edge does", "このブラウザーは Web MIDI に対応していません。Chrome や Edge など Chromium ベースのブラウザーをお使いください") \
    X(SysexRefused, 135, "the browser was not allowed to exchange SysEx messages with MIDI devices; allow it in the site's settings and reload the page", "MIDI デバイスとの SysEx メッセージのやり取りが許可されていません。サイトの設定で許可してからページを再読み込みしてください")

// The controls' texts, one pair per control: Q4M_TEXT_<name>_en and _ja.
#define Q4M_TEXT_Execute_en "Execute"
#define Q4M_TEXT_Execute_ja "実行"
#define Q4M_TEXT_Exit_en "Exit"
#define Q4M_TEXT_Exit_ja "終了"
#define Q4M_TEXT_RescanDevice_en "Rescan Device"
#define Q4M_TEXT_RescanDevice_ja "デバイスを再検索"
#define Q4M_TEXT_MidiIn_en "MIDI IN"
#define Q4M_TEXT_MidiIn_ja "MIDI IN"
#define Q4M_TEXT_MidiOut_en "MIDI OUT"
#define Q4M_TEXT_MidiOut_ja "MIDI OUT"
#define Q4M_TEXT_Ok_en "OK"
#define Q4M_TEXT_Ok_ja "OK"
#define Q4M_TEXT_AboutCaption_en "About Q Series Updater"
#define Q4M_TEXT_AboutCaption_ja "Q Series Updater のバージョン情報"
#define Q4M_TEXT_AboutNotice_en "Copyright (C) Vexa. All rights reserved."
#define Q4M_TEXT_AboutNotice_ja "Copyright (C) Vexa. 無断複製・転載を禁じます。"
// The browser page's own: the question box's buttons (the desktop's come
// from the system), the history's export, and what is left once Exit closed it.
#define Q4M_TEXT_Yes_en "Yes"
#define Q4M_TEXT_Yes_ja "はい"
#define Q4M_TEXT_No_en "No"
#define Q4M_TEXT_No_ja "いいえ"
#define Q4M_TEXT_ExportHistory_en "Export history"
#define Q4M_TEXT_ExportHistory_ja "履歴を書き出す"
#define Q4M_TEXT_Ended_en "The updater has ended. Reload the page to run it again."
#define Q4M_TEXT_Ended_ja "アップデーターを終了しました。もう一度実行するにはページを再読み込みしてください。"
#define Q4M_CONTROL_TEXTS(X) X(Execute) X(Exit) X(RescanDevice) X(MidiIn) X(MidiOut) X(Ok) X(AboutCaption) X(AboutNotice) X(Yes) X(No) X(ExportHistory) X(Ended)
// clang-format on

#endif
