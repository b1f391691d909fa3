// Phrases of the page scripts in the browser's language: Chinese when it begins with "zh",
// English otherwise.
var messages = {
  en: {
    LoginError: "Login Failure!",
    FetchError: "Service unavailable",
    Logout: "Logout ",
    Conflict: "File already exists",
    DeleteFail: "Delete file failure",
    DeleteConfirm: "Confirm deletion?",
    OK: "OK",
    Cancel: "Cancel"
  },
  zh: {
    LoginError: "登陆失败!",
    FetchError: "服务不可用",
    Logout: "退出",
    Conflict: "文件已存在",
    DeleteFail: "文件删除失败",
    DeleteConfirm: "确定删除文件?",
    OK: "确定",
    Cancel: "取消"
  }
};

var polyglot = new Polyglot();
(function () {
  var lang = navigator.language || navigator.userLanguage || "";
  polyglot.extend(lang.indexOf("zh") === 0 ? messages.zh : messages.en);
})();
