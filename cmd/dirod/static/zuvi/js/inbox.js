// The inbox page: what other users shared with the signed-in user, directly or through a
// group, as thumbnails that open in the viewer in full-screen mode.
// One lazy loader for the whole wall: the pictures of each reply join it as they come, and
// pictures it has handled already are left alone.
var lazyLoader = null;
function lazyLoad(images) {
  if (!lazyLoader) {
    lazyLoader = $(images).Lazy({ chainable: false });
  } else {
    lazyLoader.addItems(images);
    lazyLoader.update(true); // throttled, as on scrolling
  }
}

function getMimeType(name) {
  var ext = name.substring(name.lastIndexOf(".") + 1).toLowerCase();
  switch (ext) {
    case "jpg":
    case "jpeg":
      return "image/jpeg";
    case "png":
      return "image/png";
    case "heif":
      return "image/heif";
    case "heic":
      return "image/heic";
    case "zip":
      return "livephoto/zip";
    case "3gp":
      return "video/3gpp";
    case "3g2":
      return "video/3gpp2";
    case "mov":
      return "video/mp4";
    case "mp4":
      return "video/mp4";
    case "avi":
      return "video/x-msvideo";
    case "mpg":
    case "mpeg":
      return "video/mpeg";
    case "webm":
      return "video/webm";
    default:
      return "";
  }
}

function addShare(links, record) {
  var a = document.createElement("a");
  a.href = CONFIG.getInboxAssetUrl(record.ID);
  a.title = record.AssetID;
  a.setAttribute("data-type", getMimeType(record.AssetID));
  a.setAttribute("data-gallery", "");
  var img = document.createElement("img");
  img.className = "lazy";
  img.setAttribute("data-src", CONFIG.getInboxPreviewUrl(record.ID));
  a.appendChild(img);
  links.appendChild(a);
  return img;
}

function fetchInbox() {
  var links = document.getElementById("links");
  function fetchShares(url) {
    return $.ajax({
      url: url,
      type: "GET",
      dataType: "json",
      success: function (data) {
        var records = data.Records || [];
        var added = [];
        for (var i = 0; i < records.length; i++) added.push(addShare(links, records[i]));
        lazyLoad(added);
      },
      error: function (xhr, status, err) {
        alert(polyglot.t("FetchError"));
        console.log(err, xhr.status);
      }
    });
  }
  function fetchSharedAssetsUsers(users) {
    return (users || []).map(function (uid) {
      return fetchShares(CONFIG.getUserInboxUrl(uid));
    });
  }
  function fetchSharedAssetsGroups(groups) {
    return (groups || []).map(function (gid) {
      return fetchShares(CONFIG.getGroupInboxUrl(gid));
    });
  }
  $.ajax({
    url: CONFIG.getInboxUrl(),
    type: "GET",
    dataType: "json",
    success: function (data) {
      console.log("fetchInbox user/group succeed!", data);
      var pending = fetchSharedAssetsUsers(data.Users).concat(fetchSharedAssetsGroups(data.Groups));
      var left = pending.length;
      if (!left) console.log("all done!");
      pending.forEach(function (p) {
        p.always(function () {
          if (--left === 0) console.log("all done!");
        });
      });
    },
    error: function (xhr, status, err) {
      alert(polyglot.t("FetchError"));
      console.log(err, xhr.status);
    }
  });
}

$(function () {
  $.ajaxSetup({ headers: { Authorization: "token=" + sessionStorage.getItem("token") } });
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

  fetchInbox();
  $("#blueimp-gallery").data("fullScreen", "true");

  $("#blueimp-gallery").on("slide", function (event, index, slide) {
    $("video").each(function () {
      this.pause();
    });
    $(slide).find("video").each(function () {
      var p = this.play();
      if (p && p.catch) p.catch(function () {});
    });
  });
});
