// The message catalogue of the web pages (domain "message"), embedded as JSON.
#include "handler/web.h"

namespace dirod::handler {

// Holds the translations behind the page texts as one JSON raw string, walked from language to
// LC_MESSAGES to message.json to an entry list. Both languages carry the same msgid values, and
// en_US maps each id to itself, so a new id belongs in both lists. Ids are matched as text:
// "Login" and "Login form" are separate entries, and changing the wording of an id cuts it off
// from the templates that name it. The literal ends at the first )json" sequence, which no message
// may therefore contain. The extern declaration in web.h gives this const object external linkage;
// without that include it would stay private to this translation unit.
const std::string_view kMessageCatalogJSON = R"json({
 "zh_CN": {
  "LC_MESSAGES": {
   "message.json": [
    {
     "msgctxt": "",
     "msgid": "Login",
     "msgid_plural": "",
     "msgstr": [
      "登陆"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Login form",
     "msgid_plural": "",
     "msgstr": [
      "登陆表单"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Username",
     "msgid_plural": "",
     "msgstr": [
      "用户名"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Password",
     "msgid_plural": "",
     "msgstr": [
      "密码"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Submit",
     "msgid_plural": "",
     "msgstr": [
      "提交"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Gallery",
     "msgid_plural": "",
     "msgstr": [
      "图库"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Inbox",
     "msgid_plural": "",
     "msgstr": [
      "收件箱"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Import",
     "msgid_plural": "",
     "msgstr": [
      "导入"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Logout",
     "msgid_plural": "",
     "msgstr": [
      "退出"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Quendrax Gallery",
     "msgid_plural": "",
     "msgstr": [
      "Quendrax图库"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Assets Import",
     "msgid_plural": "",
     "msgstr": [
      "资源导入"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Drag and drop image and video files or directory to import them into Quendrax",
     "msgid_plural": "",
     "msgstr": [
      "要导入图片或视频到Quendrax，请将其拖拽到下面区域"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Add files...",
     "msgid_plural": "",
     "msgstr": [
      "添加文件..."
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Cancel upload",
     "msgid_plural": "",
     "msgstr": [
      "取消上传"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Delete selected",
     "msgid_plural": "",
     "msgstr": [
      "删除选择"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Processing...",
     "msgid_plural": "",
     "msgstr": [
      "处理中..."
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Edit",
     "msgid_plural": "",
     "msgstr": [
      "编辑"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Start",
     "msgid_plural": "",
     "msgstr": [
      "开始"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Cancel",
     "msgid_plural": "",
     "msgstr": [
      "取消"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Error",
     "msgid_plural": "",
     "msgstr": [
      "错误"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Delete",
     "msgid_plural": "",
     "msgstr": [
      "删除"
     ]
    }
   ]
  }
 },
 "en_US": {
  "LC_MESSAGES": {
   "message.json": [
    {
     "msgctxt": "",
     "msgid": "Login",
     "msgid_plural": "",
     "msgstr": [
      "Login"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Login form",
     "msgid_plural": "",
     "msgstr": [
      "Login form"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Username",
     "msgid_plural": "",
     "msgstr": [
      "Username"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Password",
     "msgid_plural": "",
     "msgstr": [
      "Password"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Submit",
     "msgid_plural": "",
     "msgstr": [
      "Submit"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Gallery",
     "msgid_plural": "",
     "msgstr": [
      "Gallery"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Inbox",
     "msgid_plural": "",
     "msgstr": [
      "Inbox"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Import",
     "msgid_plural": "",
     "msgstr": [
      "Import"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Logout",
     "msgid_plural": "",
     "msgstr": [
      "Logout"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Quendrax Gallery",
     "msgid_plural": "",
     "msgstr": [
      "Quendrax Gallery"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Assets Import",
     "msgid_plural": "",
     "msgstr": [
      "Assets Import"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Drag and drop image and video files or directory to import them into Quendrax",
     "msgid_plural": "",
     "msgstr": [
      "Drag and drop image and video files or directory to import them into Quendrax"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Add files...",
     "msgid_plural": "",
     "msgstr": [
      "Add files..."
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Cancel upload",
     "msgid_plural": "",
     "msgstr": [
      "Cancel upload"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Delete selected",
     "msgid_plural": "",
     "msgstr": [
      "Delete selected"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Processing...",
     "msgid_plural": "",
     "msgstr": [
      "Processing..."
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Edit",
     "msgid_plural": "",
     "msgstr": [
      "Edit"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Start",
     "msgid_plural": "",
     "msgstr": [
      "Start"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Cancel",
     "msgid_plural": "",
     "msgstr": [
      "Cancel"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Error",
     "msgid_plural": "",
     "msgstr": [
      "Error"
     ]
    },
    {
     "msgctxt": "",
     "msgid": "Delete",
     "msgid_plural": "",
     "msgstr": [
      "Delete"
     ]
    }
   ]
  }
 }
})json";

}  // namespace dirod::handler
