/*
 * The live-photo slide type of the media viewer: an item of type "livephoto/..." is a ZIP
 * bundle of a still picture and its motion, read in the browser and played with laphs
 * (LivePhotos): pressing on the picture plays the motion.
 *
 * Entries are read as the daemon stores bundles: a jpg, jpeg, heic or heif entry is the still
 * (HEIC converted to JPEG here), a mov or mp4 entry the motion, anything else is left aside.
 * A bundle that cannot be read or lacks a still or a motion marks the slide failed.
 */

;(function (factory) {
  'use strict'
  if (typeof define === 'function' && define.amd) {
    define(['./blueimp-helper', './blueimp-gallery'], factory)
  } else {
    factory(window.blueimp.helper || window.jQuery, window.blueimp.Gallery)
  }
})(function ($, Gallery) {
  'use strict'

  var kinds = {
    jpg: 'still',
    jpeg: 'still',
    heic: 'heic',
    heif: 'heic',
    mov: 'motion',
    mp4: 'motion'
  }

  function extensionOf (name) {
    return name.substring(name.lastIndexOf('.') + 1).toLowerCase()
  }

  function readEntry (entry) {
    return new Promise(function (resolve) {
      entry.getData(new zip.BlobWriter(), resolve)
    })
  }

  function heicToJpeg (blob) {
    return heic2any({ blob: blob, toType: 'image/jpeg', quality: 0.3, multiple: true }).then(
      function (images) {
        return images[images.length - 1]
      }
    )
  }

  $.extend(Gallery.prototype.options, {
    videoContentClass: 'video-content'
  })

  $.extend(Gallery.prototype, {
    livephotoFactory: function (obj, callback) {
      var that = this
      var url = this.getItemProperty(obj, this.options.urlProperty)
      var title = this.getItemProperty(obj, this.options.titleProperty) || ''
      var img = document.createElement('img')
      var finished = false
      img.title = title
      img.draggable = false

      function fail (err) {
        if (finished) return
        finished = true
        console.log('live photo failure: ' + title, err)
        that.setTimeout(callback, [{ type: 'error', target: img }])
      }

      function play (still, motion) {
        var players, block
        if (!still || !motion) {
          throw new Error('the bundle holds no still picture or no motion')
        }
        img.src = URL.createObjectURL(still)
        img.setAttribute('data-live-photo', URL.createObjectURL(motion))
        if (!img.parentNode) {
          throw new Error('the slide is gone')
        }
        console.log('live photo loading done! ' + title)
        players = LivePhotos.initialize(img)
        block = players && players[0] && players[0].container
        if (!block) {
          throw new Error('the player could not be built')
        }
        $(block).addClass(that.options.slideContentClass)
        $(block).addClass(that.options.videoContentClass)
        // The player took the picture's place as the slide's first element, where the viewer
        // reads the title each time the slide is shown.
        block.title = title
        finished = true
        that.setTimeout(callback, [{ type: 'load', target: block }])
      }

      // The whole bundle in one request, then its entries from memory.
      fetch(url)
        .then(function (response) {
          if (!response.ok) {
            throw new Error('HTTP ' + response.status)
          }
          return response.blob()
        })
        .then(function (blob) {
          return new Promise(function (resolve, reject) {
            zip.createReader(
              new zip.BlobReader(blob),
              function (reader) {
                reader.getEntries(function (entries) {
                  var still = null
                  var motion = null
                  var jobs = []
                  entries.forEach(function (entry) {
                    var name = entry.filename
                    var kind = kinds[extensionOf(name)]
                    if (entry.directory || !kind) {
                      console.log('Not supported extension: ' + extensionOf(name))
                      return
                    }
                    jobs.push(
                      readEntry(entry)
                        .then(function (data) {
                          return kind === 'heic' ? heicToJpeg(data) : data
                        })
                        .then(function (data) {
                          console.log('unzip ' + name)
                          if (kind === 'motion') {
                            motion = data
                          } else {
                            still = data
                          }
                        })
                    )
                  })
                  Promise.all(jobs)
                    .then(function () {
                      reader.close()
                      resolve([still, motion])
                    })
                    .catch(reject)
                })
              },
              reject
            )
          })
        })
        .then(function (parts) {
          play(parts[0], parts[1])
        })
        .catch(fail)
      return img
    }
  })

  return Gallery
})
