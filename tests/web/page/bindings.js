// Stand-in for the generated binding stubs: the program's 39 method names.
corvel.bind([
  "AddURL", "AddURLs", "AppVersion", "Cancel", "CancelWhenDone", "ChangeURL", "ChooseFolder",
  "ClearCompleted", "DiscardPending", "ExportList", "GetAppInfo", "GetSettings", "GetStats",
  "GetUpdateStatus", "GetWhenDone", "GrabLinks", "HashFile", "HideWindow", "ImportList", "ListJobs",
  "Move", "OpenDownloadsFolder", "OpenExtensionFolder", "OpenFile", "OpenFolder", "OpenURL",
  "OpenUpdatePage", "Pause", "PauseAll", "Quit", "Remove", "Restart", "Resume", "ResumeAll",
  "SaveSettings", "SetSpeedLimit", "SetWhenDone", "ShowWindow", "ToggleSpeedLimit",
]);
