// The import page: files picked or dropped are hashed in the browser and posted, one request
// each, to the upload route; the table shows their progress, their results and a button to
// delete what was uploaded.
$(function () {
  "use strict";
  if (!sessionStorage.getItem("token")) {
    window.location.href = "/";
    return;
  }
  $("#logout").text(polyglot.t("Logout") + sessionStorage.getItem("username"));
  $("#logout").on("click", function (e) {
    e.preventDefault();
    sessionStorage.removeItem("token");
    sessionStorage.removeItem("userid");
    sessionStorage.removeItem("username");
    window.location.href = "/";
  });
  $.ajaxSetup({ headers: { Authorization: "token=" + sessionStorage.getItem("token") } });

  $("#fileupload").fileupload({
    url: CONFIG.getUploadUrl(),
    multipart: false,
    autoUpload: true,
    maxFileSize: 100 * 1024 * 1024 * 1024,
    getFilesFromResponse: function (data) {
      var files = [];
      var reply = data.result;
      if (reply && reply.Name) {
        var file = data.files[0];
        var type = file.type === "video/quicktime" ? "video/mp4" : file.type;
        files.push({
          name: reply.Name,
          size: file.size,
          type: type,
          url: CONFIG.getAssetUrl(reply.Name),
          thumbnailUrl: CONFIG.getPreviewUrl(reply.Name),
          deleteUrl: CONFIG.getAssetUrl(reply.Name),
          deleteType: "DELETE"
        });
      }
      return files;
    }
  });

  $("#fileupload").on("fileuploaddestroyfailed", function (e, data) {
    alert(data.responseText);
  });

  if ($.support.cors) {
    $.ajax({
      url: window.location.href,
      type: "HEAD"
    }).fail(function () {
      $('<div class="alert alert-danger"/>')
        .text("Upload server currently unavailable - " + new Date())
        .appendTo("#fileupload");
    });
  }
});
