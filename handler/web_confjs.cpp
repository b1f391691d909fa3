// The configuration script of the page scripts, answered at /static/zuvi/js/conf.js.
#include "handler/web.h"

namespace dirod::handler {

// Supplies the browser with one global object that turns route names, asset names and ids into
// absolute URLs. The methods build on each other through "this", so they have to be called as
// CONFIG.getAssetUrl(name); a detached function reference would lose the route fields. The token
// is read again at each call and put in the query of the asset, preview and inbox URLs, while the
// login, upload and category URLs carry none. getAssetUrl picks the query by the lower-cased
// extension: "a.TIFF" gives "tiff" and asks for icodec=jpg, "a.png" asks for orig=1. The raw
// literal starts with a line break, so the script does too.
const std::string_view kConfJsTemplate = R"js(

// Where the daemon's routes live, for the page scripts. Every URL is built on the page's own
// protocol, host and port; the session token comes from the tab's session storage.
var CONFIG = {
  LOGIN_URI: "login",
  ASSERT_URI: "asset",
  PREVIEW_URI: "preview",
  CATEGORY_URI: "category",
  RECEIVE_URI: "receive",
  RECEIVE_USER_URI: "receive/user",
  RECEIVE_GROUP_URI: "receive/group",
  RECEIVE_ASSERT_URI: "receive/asset",
  RECEIVE_PREVIEW_URI: "receive/preview",

  getServiceUrl: function () {
    return window.location.protocol + "//" + window.location.hostname + ":" + window.location.port;
  },
  getToken: function () {
    return sessionStorage.getItem("token");
  },
  getLoginUrl: function () {
    return this.getServiceUrl() + "/" + this.LOGIN_URI;
  },
  getUploadUrl: function () {
    return this.getServiceUrl() + "/" + this.ASSERT_URI;
  },
  getAssetUrl: function (name) {
    var ext = name.substring(name.lastIndexOf(".") + 1).toLowerCase();
    return this.getServiceUrl() + "/" + this.ASSERT_URI + "/" + name + "?token=" + this.getToken() +
      (ext === "tif" || ext === "tiff" ? "&icodec=jpg" : "&orig=1");
  },
  getPreviewUrl: function (name) {
    return this.getServiceUrl() + "/" + this.PREVIEW_URI + "/" + name +
      "?width=320&height=-1&token=" + this.getToken();
  },
  getMonthLevelMerkleTreeUrl: function () {
    return this.getServiceUrl() + "/" + this.CATEGORY_URI;
  },
  getAssetLevelMerkleTreeUrl: function (year, month) {
    return this.getServiceUrl() + "/" + this.CATEGORY_URI + "/" + year + "/" + month;
  },
  getInboxUrl: function () {
    return this.getServiceUrl() + "/" + this.RECEIVE_URI + "?token=" + this.getToken();
  },
  getUserInboxUrl: function (uid) {
    return this.getServiceUrl() + "/" + this.RECEIVE_USER_URI + "/" + uid + "?token=" +
      this.getToken();
  },
  getGroupInboxUrl: function (gid) {
    return this.getServiceUrl() + "/" + this.RECEIVE_GROUP_URI + "/" + gid + "?token=" +
      this.getToken();
  },
  getInboxAssetUrl: function (shareid) {
    return this.getServiceUrl() + "/" + this.RECEIVE_ASSERT_URI + "/" + shareid + "?token=" +
      this.getToken() + "&orig=1";
  },
  getInboxPreviewUrl: function (shareid) {
    return this.getServiceUrl() + "/" + this.RECEIVE_PREVIEW_URI + "/" + shareid +
      "?width=320&height=-1&token=" + this.getToken();
  }
};
)js";

}  // namespace dirod::handler
